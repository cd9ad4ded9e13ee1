#include <gtest/gtest.h>

#include <span>

#include "mend/canonical_name.h"

namespace charweld {
namespace {

// The rules of names on Linux.
const os::NameRules posix{.drive_letters = false, .separators = "/", .case_blind = false};

struct Row {
    const char* name;
    const char* cwd;        // of the name's drive, where there are drives
    const char* canonical;  // nullptr: a bad name
};

void check(std::span<const Row> rows, const os::NameRules& rules)
{
    for (const auto& row : rows) {
        auto got = canonical_name(row.name, row.cwd, rules);
        if (row.canonical == nullptr)
            EXPECT_FALSE(got) << row.name << " gave " << got.value_or("");
        else
            EXPECT_EQ(got.value_or("<bad>"), row.canonical) << row.name;
    }
}

TEST(CanonicalName, ResolvesNamesAsText)
{
    const Row rows[] = {
        {"a.fnt", "/home/u", "/home/u/a.fnt"},
        {"a.fnt", "/", "/a.fnt"},
        {"Mixed.Case.FNT", "/x", "/x/Mixed.Case.FNT"},
        {"./a", "/x", "/x/a"},
        {"sub/./x/../b", "/x", "/x/sub/b"},
        {"../a", "/x/y", "/x/a"},
        {"..", "/x", "/"},
        {"../..", "/x", nullptr},
        {"/../a", "/x", nullptr},
        {"/a//b", "/x", "/a/b"},
        {"d/", "/x", "/x/d/"},
        {"d/.", "/x", "/x/d/"},
        {".fonts/..x/...", "/x", "/x/.fonts/..x/..."},
        {"/abs/name", "ignored:for;absolute", "/abs/name"},
        {"a", "/odd:dir,name", "/odd:dir,name/a"},
        {"a:b", "/x", nullptr},
        {"a\x7f", "/x", "/x/a\x7f"},
        {"a\x1f", "/x", nullptr},
        {"dir*/a", "/x", "/x/dir*/a"},
        {"dir/a*", "/x", nullptr},
        {"dir/a?", "/x", nullptr},
        {"\xe9\xff", "/x", "/x/\xe9\xff"},
    };
    check(rows, posix);
}

TEST(CanonicalName, TheLengthLimitCountsTheCurrentDirectoryAndEveryStepOfTheBuild)
{
    std::string cwd = "/" + std::string(126, 'c');  // with the separator: 128 characters
    EXPECT_EQ(canonical_name("a", cwd, posix).value_or(""), cwd + "/a");
    EXPECT_FALSE(canonical_name("ab", cwd, posix));
    // The name is too long while it is built, even though ".." would shorten it again.
    EXPECT_FALSE(canonical_name("ab/..", cwd, posix));
    EXPECT_EQ(canonical_name(std::string("/") + std::string(128, 'n'), "/", posix).value_or("").size(), 129U);
    EXPECT_FALSE(canonical_name(std::string("/") + std::string(129, 'n'), "/", posix));
}

// The limit is in characters: a UTF-8 sequence is one, a byte that is no part of one is one.
TEST(CanonicalName, TheLengthLimitCountsCharactersNotBytes)
{
    auto times = [](int count, const std::string& piece) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += piece;
        return text;
    };
    // The pieces after the root.
    auto at_root = [&](int count, const std::string& piece) {
        return std::string("/").append(times(count, piece));
    };
    const std::string cjk = "\xe5\xad\x97";        // U+5B57, 3 bytes
    const std::string emoji = "\xf0\x9f\x98\x80";  // U+1F600, 4 bytes
    const std::string unfinished = "\xe5\xad";     // a sequence that never ends
    struct Case {
        std::string name;
        bool fits;
    };
    const Case cases[] = {
        {at_root(128, cjk), true},
        {at_root(129, cjk), false},
        {at_root(64, emoji) + times(64, "e"), true},
        {at_root(128, emoji) + "e", false},
        {at_root(128, "\xff"), true},
        {at_root(129, "\xff"), false},
        // Each cut-short sequence counts its two bytes.
        {at_root(64, unfinished), true},
        {at_root(127, "n") + unfinished, false},
        {at_root(127, "n") + cjk, true},
        // The smallest character of three bytes, and its first two bytes alone at the end.
        {at_root(128, "\xe0\xa0\x80"), true},
        {at_root(127, "n") + "\xe0\xa0", false},
        // Overlong forms and surrogates are no characters either.
        {at_root(42, "\xe0\x80\x80"), true},
        {at_root(43, "\xe0\x80\x80"), false},
        {at_root(42, "\xed\xa0\x80"), true},
        {at_root(43, "\xed\xa0\x80"), false},
    };
    for (const auto& c : cases) {
        auto built = canonical_name(c.name, "/", posix);
        EXPECT_EQ(built.has_value(), c.fits) << c.name.size() << " bytes";
        if (built) {
            EXPECT_EQ(*built, c.name);
        }
    }
    EXPECT_EQ(characters_in(times(3, cjk) + "\x80" + unfinished), 6U);
    EXPECT_EQ(characters_in(unfinished, true), 1U);
}

// The rules of a host with drive letters, both separators, names without case and network
// names: the program's own rules for names, as they read without a host's restrictions.
const os::NameRules drives{
    .drive_letters = true, .separators = "\\/", .case_blind = true, .network_names = true};

TEST(CanonicalName, DriveLettersBackslashesAndNetworkNames)
{
    const Row rows[] = {
        {"a.fnt", "C:\\FONTS", "C:\\FONTS\\a.fnt"},
        {"d:a.fnt", "D:\\X", "D:\\X\\a.fnt"},
        {"d:", "D:\\X", "D:\\X\\"},
        {"a.fnt", "C:\\", "C:\\a.fnt"},
        {"d:\\x\\..\\y.fnt", "unused", "D:\\y.fnt"},
        {"d:/x/./y.fnt", "unused", "D:\\x\\y.fnt"},
        {"\\a.fnt", "E:\\FONTS", "E:\\a.fnt"},
        {"..\\..\\a", "C:\\X", nullptr},
        {"d:\\..", "unused", nullptr},
        {"a:b:c", "A:\\", nullptr},
        {"c:x*", "C:\\", nullptr},
        {"c:d*\\x", "C:\\", "C:\\d*\\x"},
        {"\\\\server\\share\\f.fnt", "unused", "\\\\server\\share\\f.fnt"},
        {"//server/share/a/../f.fnt", "unused", "\\\\server\\share\\f.fnt"},
        {"\\\\server\\share\\..\\f.fnt", "unused", nullptr},
        {"\\\\server", "unused", nullptr},
        {"\\\\server\\", "unused", nullptr},
        {"\\\\?\\c:\\x", "unused", nullptr},
        {"\\\\.\\c:\\x", "unused", nullptr},
        {"f.fnt", "\\\\srv\\sh\\dir", "\\\\srv\\sh\\dir\\f.fnt"},
        {"..\\..\\f.fnt", "\\\\srv\\sh\\dir", nullptr},
    };
    check(rows, drives);
}

TEST(CanonicalName, NamesWithoutCaseCompareEqualWhateverTheCase)
{
    EXPECT_TRUE(same_canonical_name("C:\\Fonts\\a.FNT", "C:\\FONTS\\A.fnt", drives));
    EXPECT_FALSE(same_canonical_name("C:\\Fonts\\a.FNT", "C:\\FONTS\\B.fnt", drives));
    EXPECT_FALSE(same_canonical_name("/x/a.fnt", "/x/A.fnt", posix));
    EXPECT_TRUE(same_canonical_name("/x/a.fnt", "/x/a.fnt", posix));
}

}  // namespace
}  // namespace charweld
