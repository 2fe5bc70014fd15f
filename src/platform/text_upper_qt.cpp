/*
 * Upper-cases one UTF-16 unit by Qt's Unicode data, ignoring locale.
 */
#include "platform/text_upper.h"

#include <QChar>

namespace platform::detail {

char16_t simpleUpperCase(char16_t unit) { return QChar(unit).toUpper().unicode(); }

}  // namespace platform::detail
