// The apply step's files: last-apply.json, which the helper wrote and the next start reads (reading
// never fails, whatever the file holds), and apply-request.json, which the program writes from texts
// that came from a manifest and the command line (it always reads back as JSON with those texts).
// The first byte picks the file: 0 for last-apply.json, else request texts separated by zero bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/json.h"
#include "platform/text.h"
#include "update/apply_update.h"
#include "update/update_json.h"

namespace {

void checkRequest(std::string_view input) {
  std::vector<std::string> texts;
  std::size_t start = 0;
  while (texts.size() < 12) {
    const std::size_t end = input.find('\0', start);
    texts.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  texts.resize(12);
  halvane_update::ApplyRequest request;
  request.pid = 77;
  request.product = texts[0];
  request.from = texts[1];
  request.version = texts[2];
  request.setup = texts[3];
  request.sha256 = texts[4];
  request.arguments = {texts[5], texts[6]};
  request.setupLog = halvane_update::setupLogName(texts[0], texts[2]);
  request.installRoot = texts[7];
  request.exe = texts[8];
  request.exeArguments = {texts[9], texts[10]};
  request.relaunch = !texts[11].empty();
  request.result = texts[11];
  request.log = texts[11];

  if (request.setupLog.find('/') != std::string::npos) fuzzsupport::finding("a folder separator", "in the setup log name");
  const std::string text = halvane_update::applyRequestText(request);
  platform::Json object;
  try {
    object = halvane_update::parseJsonObject(text, "apply-request.json");
  } catch (const std::exception& e) {
    fuzzsupport::finding("an unreadable request", e.what());
  }
  auto same = [&](const char* key, const std::string& expected) {
    if (halvane_update::jsonString(object, key, "\x01missing") != platform::repairUtf8(expected))
      fuzzsupport::finding("a changed member", key);
  };
  same("product", request.product);
  same("version", request.version);
  same("setup", request.setup);
  same("exe", request.exe);
  const platform::Json* arguments = platform::findArray(object, "exeArguments");
  if (!arguments || platform::arraySize(*arguments) != 2 ||
      platform::stringAt(*arguments, 1) != platform::repairUtf8(request.exeArguments[1]))
    fuzzsupport::finding("a changed member", "exeArguments");
  if (halvane_update::jsonBool(object, "relaunch", !request.relaunch) != request.relaunch)
    fuzzsupport::finding("a changed member", "relaunch");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzzsupport::asText(data + 1, size - 1);
  if (data[0] != 0) {
    checkRequest(input);
    return 0;
  }
  const std::filesystem::path folder = fuzzsupport::scratchFolder() / "update-apply";
  halvane_update::Context context;
  context.settingsFolder = folder / "settings";
  context.updatesFolder = folder / "updates";
  fuzzsupport::writeBytes(context.settingsFolder / "last-apply.json", input);
  fuzzsupport::expectNoExceptions([&] { (void)halvane_update::readLastApply(context); });
  return 0;
}
