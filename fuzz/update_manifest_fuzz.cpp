// The updater's signed manifests. The first byte picks what the rest is: with bit 0 clear, the body of
// an answer (the envelope, signed or not); with bit 0 set, the manifest text itself, which is signed
// here with a key made for this process, so that the payload's reader sees every input. A manifest
// that passes goes on through the offer decision.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "support/update_signing.h"
#include "update/manifest.h"
#include "update/offer.h"
#include "update/update_service.h"

namespace {

struct Trust {
  testsupport::UpdateSigningKey key;
  halvane_update::ScopedServiceSettings service{[this] {
    halvane_update::ServiceSettings s;
    s.hosts = {"https://updates.test", "https://fallback.test"};
    s.manifestKeys = {{"a1", key.publicBlobBase64()}};
    return s;
  }()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Trust trust;
  if (size == 0) return 0;
  const std::string_view rest = fuzzsupport::asText(data + 1, size - 1);
  const std::string body = (data[0] & 1) ? testsupport::signedEnvelopeText(rest, trust.key, "a1") : std::string(rest);
  fuzzsupport::expectOnlyRefusals([&] {
    halvane_update::Settings settings;
    settings.installId = "{00000000-0000-0000-0000-000000000000}";
    settings.skippedVersion = "2.0.0";
    const halvane_update::Manifest manifest = halvane_update::parseSignedManifest(
        body, "https://updates.test/halvane/stable/player/latest.json", settings, halvane_update::ProductKind::player);
    halvane_update::Context context;
    context.product = halvane_update::ProductKind::player;
    context.installedVersion = "0.8.0-beta.1.1";
    halvane_update::CheckResult result;
    halvane_update::decideOffer({manifest, manifest}, context, settings, (data[0] & 2) != 0, result);
  });
  return 0;
}
