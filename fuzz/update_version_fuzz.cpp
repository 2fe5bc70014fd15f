// The updater's version texts: two texts split at the first zero byte. Reading never fails, and the
// comparison is an order: a text equals itself and swapping the two turns the answer round.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "update/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzsupport::asText(data, size);
  const std::size_t split = input.find('\0');
  const std::string_view a = input.substr(0, split);
  const std::string_view b = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  fuzzsupport::expectNoExceptions([&] {
    const halvane_update::Version parsed = halvane_update::parseVersion(a);
    if (parsed.valid && (parsed.numbers.size() < 3 || parsed.numbers.size() > 4)) {
      std::fprintf(stderr, "a valid version with %zu numbers\n", parsed.numbers.size());
      std::abort();
    }
    const int ab = halvane_update::compareVersions(a, b), ba = halvane_update::compareVersions(b, a);
    if (ab != -ba || halvane_update::compareVersions(a, a) != 0) {
      std::fprintf(stderr, "the comparison is not an order: %d, %d\n", ab, ba);
      std::abort();
    }
  });
  return 0;
}
