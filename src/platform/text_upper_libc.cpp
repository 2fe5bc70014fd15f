#include "platform/text_upper.h"

#include <locale.h>
#include <wctype.h>

namespace platform::detail {

// The C library's table of the built-in C.UTF-8 locale, independent of the process locale.
char16_t simpleUpperCase(char16_t unit) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!utf8) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
  const wint_t upper = towupper_l(static_cast<wint_t>(unit), utf8);
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

}  // namespace platform::detail
