#pragma once

// Installers for the updater's tests: the embedded signature the updater checks (a JSON block with
// the signer and a raw ECDSA P-256 signature over every byte before it, then a 16-byte footer), and a
// fixture installer with the installer contract: a shell script that records its arguments, puts a
// file and the installed-copy marker into /DIR=, writes /LOG= and exits with a chosen code.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/update_signing.h"

namespace testsupport {

// The bytes followed by the signature block of the signer and its footer.
std::string signedBytes(std::string_view bytes, const UpdateSigningKey& key, std::string_view signer);
// The bytes followed by a given block text and its footer (for damaged blocks).
std::string withSignatureBlock(std::string_view bytes, std::string_view block);

// The fixture installer's script text: records one argument per line in recordFile, writes
// "installed <version>" to <DIR>/installed.txt and an empty <DIR>/unins000, a line to the /LOG= file,
// and exits with exitCode. The paths must hold no single quote.
std::string fixtureInstallerScript(const std::filesystem::path& recordFile, std::string_view version, int exitCode);

// Writes the data to the path (folders made) and returns its SHA-256 as lower-case hexadecimal digits.
std::string writeInstallerFile(const std::filesystem::path& path, std::string_view data);

}  // namespace testsupport
