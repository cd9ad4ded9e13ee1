#include <gtest/gtest.h>

#include "front/command_tail.h"
#include "mend/canonical_name.h"
#include "os/windows/text.h"

namespace charweld {
namespace {

struct Split {
    int count = 0;
    std::string first, second;
    std::string first_typed;
    bool split_argument = false;
};

// A command line as Windows keeps it, through the Windows host's reading and the program's
// split.
Split split(const std::wstring& command_line)
{
    CommandTail tail = read_command_tail({os::windows::command_tail_of(command_line), {}});
    Args args(2);
    Split got;
    split_command_tail(tail, args, 2, got.count);
    got.first = args(1).stored;
    got.second = args(2).stored;
    got.first_typed = args(1).typed;
    got.split_argument = holds_split_argument(tail, 2);
    return got;
}

TEST(WindowsCommandLine, TheProgramsNameIsSkippedByTheWindowsRuleAndTheRestSplitAtBlanksAndTabs)
{
    struct Row {
        const wchar_t* line;
        int count;
        const char* first;
        const char* second;
    };
    const Row rows[] = {
        {L"\"Z:\\tmp\\charweld.exe\" a.fnt b.fnt", 2, "A.FNT", "B.FNT"},
        {L"\"C:\\Program Files\\cw\\charweld.exe\" a.fnt b.fnt", 2, "A.FNT", "B.FNT"},
        {L"charweld a.fnt b.fnt", 2, "A.FNT", "B.FNT"},
        {L"charweld\ta.fnt\t\tb.fnt", 2, "A.FNT", "B.FNT"},
        // A quoted name ends at its closing quote, whatever follows.
        {L"\"c w.exe\"a.fnt b.fnt", 2, "A.FNT", "B.FNT"},
        // Without its closing quote the whole line is the name.
        {L"\"charweld a.fnt b.fnt", 0, "", ""},
        {L"charweld", 0, "", ""},
        {L"\"charweld\"", 0, "", ""},
        {L"charweld   one", 1, "ONE", ""},
        {L"charweld a b c d", 2, "A", "B"},
        // No quoting in the tail: a quote is a byte of a word.
        {L"charweld \"a b\" c", 2, "\"A", "B\""},
        // A carriage return ends the line.
        {L"charweld a\rb c", 1, "A", ""},
        {L"charweld \\\\server\\share\\f.fnt d:x", 2, "\\\\SERVER\\SHARE\\F.FNT", "D:X"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("case " + std::to_string(&row - rows));
        Split got = split(row.line);
        EXPECT_EQ(got.count, row.count);
        EXPECT_EQ(got.first, row.first);
        EXPECT_EQ(got.second, row.second);
        // The line is one text: no word is refused for sharing an argument with another.
        EXPECT_FALSE(got.split_argument);
    }
}

TEST(WindowsCommandLine, NamesArriveInUtf8AsTypedAndOnlyAToZAreRaised)
{
    Split got = split(L"charweld \u00e9t\u00e9.fnt \u0436.fnt");
    EXPECT_EQ(got.count, 2);
    EXPECT_EQ(got.first_typed, "\xc3\xa9t\xc3\xa9.fnt");
    EXPECT_EQ(got.first, "\xc3\xa9T\xc3\xa9.FNT");
    EXPECT_EQ(got.second, "\xd0\xb6.FNT");
}

TEST(WindowsCommandLine, TextConvertsBothWaysAndBrokenTextBecomesTheReplacementCharacter)
{
    EXPECT_EQ(os::windows::utf8_of(os::windows::wide_of("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")),
        "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(os::windows::wide_of(""), L"");
    EXPECT_EQ(os::windows::wide_of("a\xff"), L"a\ufffd");
    EXPECT_EQ(os::windows::utf8_of(std::wstring(1, wchar_t{0xD800})), "\xef\xbf\xbd");
}

// The rules of names on Windows, as the Windows host gives them.
TEST(WindowsCommandLine, AQuotedWordIsABadName)
{
    const os::NameRules& rules = os::this_host().files.name_rules();
    EXPECT_FALSE(canonical_name("\"a", "C:\\X", rules));
    EXPECT_FALSE(canonical_name("b\"", "C:\\X", rules));
    EXPECT_EQ(canonical_name("a.fnt", "C:\\X", rules).value_or(""), "C:\\X\\a.fnt");
}

}  // namespace
}  // namespace charweld
