#include <iostream>
#include <string>

#include "app/early_modes.h"
#include "app/launch_options.h"
#include "app/run_setup.h"
#include "app/start_folder.h"
#include "platform/std_streams.h"

int main(int argc, char** argv) {
  // Whether the console streams lead anywhere is read before any file is opened; closed ones are
  // then held on the null device so that no later file takes their place.
  const bool outUsable = platform::standardStreamUsable(platform::StandardStream::output);
  const bool errUsable = platform::standardStreamUsable(platform::StandardStream::error);
  platform::reserveClosedStandardStreams();
  platform::makeFailedWritesErrors();
  // Before anything reads a folder from the environment, and before a load changes the current folder.
  player::makeEnvironmentFoldersAbsolute();

  player::LaunchOptions options;
  std::string error;
  const int parsed = player::parseCommandLine(argc, argv, options, error);

  player::ConsoleStreams streams{std::cout, std::cerr, outUsable, errUsable};
  if (const std::optional<int> code = player::answerEarlyModes(parsed, error, options, streams)) return *code;

  return player::runSystemModesOrPlayer(std::move(options), argc, argv);
}
