#pragma once

// The colours of the dark themed look, shared by the window's painters and the themed toolkit.

#include "platform/ui_graphics.h"

namespace player::palette {

using platform::ui::ColorRef;
using platform::ui::hexColor;

// Backgrounds.
inline constexpr ColorRef kBody = hexColor(0x272727);           // dialog body; statics, buttons above the footer
inline constexpr ColorRef kField = hexColor(0x1C1C1C);          // footer band; edit and list fields; mark interiors
inline constexpr ColorRef kFieldDisabled = hexColor(0x212121);  // disabled or read-only single-line edits
inline constexpr ColorRef kRaised = hexColor(0x303030);         // neutral button, drop-down face, tooltip, menu
inline constexpr ColorRef kRaisedHot = hexColor(0x3B3B3B);      // hot faces; footer line, rules, disabled borders
inline constexpr ColorRef kPressed = hexColor(0x464646);        // pressed neutral button; disabled mark border
inline constexpr ColorRef kButtonDisabled = hexColor(0x2C2C2C); // disabled button face
// Borders and text.
inline constexpr ColorRef kBorder = hexColor(0x525252);         // enabled borders, disabled text
inline constexpr ColorRef kBorderHot = hexColor(0x6E6E6E);      // hot neutral button border
inline constexpr ColorRef kMarkBorder = hexColor(0x787878);     // unchecked enabled check box or radio button
inline constexpr ColorRef kTextMuted = hexColor(0xABABAB);      // labels, notes, chevrons, shortcut text
inline constexpr ColorRef kTextBody = hexColor(0xD6D6D6);       // message box body text
inline constexpr ColorRef kTitleText = hexColor(0xE6E6E6);      // title-bar text
inline constexpr ColorRef kText = hexColor(0xFFFFFF);           // normal text
// Accent.
inline constexpr ColorRef kAccent = hexColor(0xE87D0D);         // primary button, focus frames, checked marks
inline constexpr ColorRef kAccentHot = hexColor(0xF58F28);
inline constexpr ColorRef kAccentPressed = hexColor(0xA65508);  // also the selected row of a drop list
inline constexpr ColorRef kSelection = hexColor(0x4A3622);      // selected list row; disabled checked mark; hot menu row
inline constexpr ColorRef kHeading = hexColor(0xFFB869);        // section headings; selected list text; hot menu text
// Destructive button.
inline constexpr ColorRef kDestructive = hexColor(0xE1161C);
inline constexpr ColorRef kDestructiveHot = hexColor(0xEB3237);
inline constexpr ColorRef kDestructivePressed = hexColor(0x961418);

}  // namespace player::palette
