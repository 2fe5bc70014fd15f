/*
 * Produces installer files for tests. A script text is generated first, a signature block can then
 * be appended to it, and the result is written to disk together with its hash. Signing comes last
 * because the signature covers every byte before the block.
 */
#include "support/update_installer.h"

#include <fstream>
#include <stdexcept>

#include "support/manifest_builder.h"

namespace testsupport {

std::string withSignatureBlock(std::string_view bytes, std::string_view block) {
  std::string out(bytes);
  out += block;
  // The footer is the block length in four bytes, low byte first, four zero bytes and an
  // eight-byte mark, 16 in all. A 300-byte block gives 2C 01 00 00.
  const auto length = static_cast<std::uint32_t>(block.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xff);
  out += std::string(4, '\0');
  out += "HLVSIG01";
  return out;
}

std::string signedBytes(std::string_view bytes, const UpdateSigningKey& key, std::string_view signer) {
  const std::string block =
      "{\"signer\": " + jsonLiteral(signer) + ", \"signature\": \"" + base64Of(key.sign(bytes)) + "\"}";
  return withSignatureBlock(bytes, block);
}

std::string fixtureInstallerScript(const std::filesystem::path& recordFile, std::string_view version, int exitCode) {
  std::string script = "#!/bin/sh\n";
  script += "record='" + recordFile.string() + "'\n";
  // Empties the record at the start of each run, so it holds the arguments of the latest run only.
  script += ": > \"$record\"\n";
  script += "dir=\nlog=\n";
  script += "for a in \"$@\"; do\n";
  script += "  printf '%s\\n' \"$a\" >> \"$record\"\n";
  script += "  case \"$a\" in /DIR=*) dir=\"${a#/DIR=}\" ;; /LOG=*) log=\"${a#/LOG=}\" ;; esac\n";
  script += "done\n";
  script += "if [ -n \"$dir\" ]; then printf 'installed " + std::string(version) +
            "\\n' > \"$dir/installed.txt\"; : > \"$dir/unins000\"; fi\n";
  script += "if [ -n \"$log\" ]; then printf 'setup ran\\n' > \"$log\"; fi\n";
  script += "exit " + std::to_string(exitCode) + "\n";
  return script;
}

std::string writeInstallerFile(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
  // The hash is taken from the data in memory, not read back from the file.
  return sha256HexOf(std::string(data));
}

}  // namespace testsupport
