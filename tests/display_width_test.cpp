// The width table over every code point, against an independent reference: the C library's
// wcwidth in a UTF-8 locale (C.UTF-8, which Debian's C library has built in). docs/testing.md
// lists what the console shows otherwise than that reference says, and why.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cwchar>
#include <string>

#include <gnu/libc-version.h>

#include "base/display_width.h"

namespace charweld {
namespace {

// Where the reference gives a width, the table gives the same; where the reference knows no
// such character (-1: not assigned in its Unicode, a noncharacter), the table has its own
// rule, which no reference here can judge. Controls are not asked about: the console shows
// them as '?'. A range's bound moved by one shows as a code point of its own.
TEST(DisplayWidth, AgreesWithTheCLibraryWhereverItKnowsTheCharacter)
{
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr) << "the tests need the C.UTF-8 locale";
    std::string differences;
    int count = 0;
    long compared = 0;
    for (char32_t code = 0xA0; code <= 0x10FFFF; ++code) {
        if (code >= 0xD800 && code <= 0xDFFF)
            continue;  // surrogates: no UTF-8 character encodes one
        int reference = ::wcwidth(static_cast<wchar_t>(code));
        if (reference < 0)
            continue;
        ++compared;
        auto width = static_cast<int>(display_width(code));
        if (width == reference)
            continue;
        if (++count <= 20) {
            char line[64];
            std::snprintf(line, sizeof line, "\n  U+%04X: %d, the C library %d", static_cast<unsigned>(code),
                width, reference);
            differences += line;
        }
    }
    std::setlocale(LC_CTYPE, "C");
    EXPECT_EQ(count, 0) << count << " code points where the table differs from glibc "
                        << gnu_get_libc_version() << " (the first 20):" << differences;
    EXPECT_GT(compared, 280000) << "the C library knows too few characters to judge the table";
}

}  // namespace
}  // namespace charweld
