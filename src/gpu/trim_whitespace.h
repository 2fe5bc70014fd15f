#pragma once

#include <string>
#include <string_view>

namespace gpu {

// The text without leading and trailing blanks, tabs, carriage returns and line feeds.
std::string trimWhitespace(std::string_view text);

}  // namespace gpu
