// How many columns of a terminal a character takes: the program's own table, so that no locale
// and no library decides where a line of the console ends.
#pragma once

namespace charweld {

// 2 for an East Asian wide or fullwidth character and an emoji shown as a picture, 0 for a
// combining mark and a character that shows nothing (a joiner, a variation selector), 1 for
// every other character. `code` is a code point; controls are not asked about.
unsigned display_width(char32_t code);

}  // namespace charweld
