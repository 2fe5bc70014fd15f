#include "platform/library_symbols.h"

#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>

namespace library_symbols_test {

namespace {

TEST(LibrarySymbols, BindsFromTheFirstLibraryThatHasTheSymbol) {
  void* const self = dlopen(nullptr, RTLD_NOW);
  void* const libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  using Length = std::size_t (*)(const char*);
  struct Case {
    std::vector<void*> handles;
    const char* name;
    bool found;
  };
  const Case cases[] = {
      {{libc}, "strlen", true},
      {{self, libc}, "strlen", true},
      {{libc}, "halvane_no_such_symbol", false},
      {{}, "strlen", false},
  };
  for (const Case& c : cases) {
    Length length = nullptr;
    EXPECT_EQ(platform::bindSymbol(c.handles, length, c.name), c.found) << c.name;
    if (c.found) {
      ASSERT_NE(length, nullptr) << c.name;
      EXPECT_EQ(length("four"), 4u);
    } else {
      EXPECT_EQ(length, nullptr) << c.name;
    }
  }
  dlclose(libc);
  dlclose(self);
}

// The libraries a program loads when it first needs them, not at start: none may be a library the
// program itself needs (each test program links all of ours, like the player).
TEST(LibrarySymbols, LibrariesLoadedOnFirstUseAreNotNeededAtStart) {
  auto* program = static_cast<const link_map*>(dlopen(nullptr, RTLD_NOW));
  ASSERT_NE(program, nullptr);
  std::vector<std::string> needed;
  ElfW(Addr) strings = 0;
  for (const ElfW(Dyn)* d = program->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_STRTAB) strings = d->d_un.d_ptr;
  }
  ASSERT_NE(strings, 0u);
  // The loader may or may not have moved the address by where it placed the program.
  if (strings < program->l_addr) strings += program->l_addr;
  for (const ElfW(Dyn)* d = program->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_NEEDED) needed.emplace_back(reinterpret_cast<const char*>(strings + d->d_un.d_val));
  }
  ASSERT_FALSE(needed.empty());
  for (const char* lazy : {"libcurl", "libavcodec", "libavformat", "libavutil"}) {
    for (const std::string& name : needed) EXPECT_FALSE(name.starts_with(lazy)) << name;
  }
}

}  // namespace

}  // namespace library_symbols_test
