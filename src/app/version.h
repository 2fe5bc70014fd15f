#pragma once

// The program's name, version and package format, as the program prints them.
namespace player {

inline constexpr const char* kProductName = "Halvane Player";
inline constexpr const char* kProductVersion = "0.8.0-beta.1.1";
inline constexpr const char* kProductMaker = "Tarsel";
inline constexpr int kPackageFormatVersion = 1;

}  // namespace player
