#pragma once

// The simple upper-case mapping of one UTF-16 code unit (not a surrogate), behind ordinalFoldUtf16.
// The program takes Qt's Unicode table; builds without Qt take the C library's.

namespace platform::detail {

char16_t simpleUpperCase(char16_t unit);

}  // namespace platform::detail
