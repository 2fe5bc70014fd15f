/*
 * Ends the run early when the command line alone decides the outcome. answerEarlyModes looks at
 * the parse result first, then at the requested mode, and returns an exit code, or nullopt to let
 * startup go on. Error and help text go to a stream first, and a message box follows only when
 * that stream is marked unusable.
 */
#include "app/early_modes.h"

#include "app/version.h"
#include "platform/text.h"
#include "platform/ui_message_box.h"
#include "ui/themed_message_box.h"

namespace player {

std::string versionLine() {
  return std::string(kProductName) + " " + kProductVersion + " (package format " +
         platform::formatInt(kPackageFormatVersion) + ")";
}

std::optional<int> answerEarlyModes(int parseResult, const std::string& error, const LaunchOptions& options,
                                    ConsoleStreams& streams) {
  const std::string productName = kProductName;
  // A parse error outranks the mode: options may already hold one, as in --version followed by an
  // unknown option, and the error must still be reported.
  if (parseResult != 0) {
    streams.err << productName << ": " << error << "\n\n" << shortUsageText();
    streams.err.flush();
    if (!streams.errUsable) {
      themedMessageBox(nullptr, error + "\n\n" + productName + " could not start with these options.",
                               productName, platform::ui::kMbIconError);
    }
    return parseResult;
  }

  if (options.mode == LaunchMode::version) {
    streams.out << versionLine() << '\n';
    streams.out.flush();
    return 0;
  }

  if (options.mode == LaunchMode::help || options.mode == LaunchMode::helpAll) {
    const std::string text = productName + " " + kProductVersion + " by " + kProductMaker + "\n\n" +
                             (options.mode == LaunchMode::help ? shortUsageText() : fullUsageText());
    streams.out << text;
    streams.out.flush();
    if (!streams.outUsable) {
      themedMessageBox(nullptr, text, productName, platform::ui::kMbIconInformation);
    }
    return 0;
  }

  return std::nullopt;
}

}  // namespace player
