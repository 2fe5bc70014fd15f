#pragma once

// Standard base64 (RFC 4648, alphabet A-Z a-z 0-9 + /, with '=' padding).

#include <string>
#include <string_view>

namespace platform {

std::string encodeBase64(std::string_view bytes);
// Decodes padded base64; white space is not allowed. Any other text (wrong length, a character
// outside the alphabet, misplaced padding, non-zero pad bits) raises platform::JsonError with
// kJsonInvalidArgument: the platform's decoder fails with an HRESULT error like the JSON layer's.
std::string decodeBase64(std::string_view text);

}  // namespace platform
