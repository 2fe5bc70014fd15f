#pragma once

// Helpers shared by the fuzz targets: a scratch folder of this process, file writing, and a check
// that only the exceptions a reader may throw leave it.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fuzzsupport {

// A folder of this process below TMPDIR (or /tmp), made on first use and removed at exit.
inline const std::filesystem::path& scratchFolder() {
  static const std::filesystem::path folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base = tmp && *tmp ? tmp : "/tmp";
    std::filesystem::path made = base / ("halvane-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(made);
    std::filesystem::create_directories(made);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratchFolder(), ignored);
    });
    return made;
  }();
  return folder;
}

inline void writeBytes(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write the scratch file %s\n", path.c_str());
    std::abort();
  }
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void finding(const char* what, const char* message) {
  std::fprintf(stderr, "a reader let %s escape: %s\n", what, message);
  std::abort();
}

// Runs a reader: its own refusals (a std::exception of the reader) are fine. A failed allocation, a
// length beyond a container's reach or an index out of range escaping it is a finding (the reader
// took a size from its input without checking it), and so is anything that is no std::exception.
template <typename Body>
void expectOnlyRefusals(Body&& body) {
  try {
    body();
  } catch (const std::bad_alloc& e) {
    finding("std::bad_alloc", e.what());
  } catch (const std::length_error& e) {
    finding("std::length_error", e.what());
  } catch (const std::out_of_range& e) {
    finding("std::out_of_range", e.what());
  } catch (const std::exception&) {
  }
}

// Runs a reader that never fails: any exception escaping it is a finding.
template <typename Body>
void expectNoExceptions(Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    finding("an exception", e.what());
  }
}

}  // namespace fuzzsupport
