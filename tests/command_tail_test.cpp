/*
 * Checks how the program's arguments, joined into one command tail, are cut into at most two
 * words, and when an argument holding several words is noticed. Both helpers put a program name in
 * front of the words and read the tail through the host's console, so the tests cover the joining
 * as well as the cutting. Each kept word is compared upper-cased, and in one test also as typed.
 */
#include <gtest/gtest.h>

#include "front/command_tail.h"

namespace charweld {
namespace {

struct Split {
    int count;
    std::string first, second;
    std::string first_typed, second_typed;
};

Split split(std::vector<const char*> words)
{
    words.insert(words.begin(), "charweld");
    // The vector has no null pointer after its last word, so the count passed here is what bounds
    // the arguments.
    CommandTail tail =
        read_command_tail(os::this_host().console.command_line(static_cast<int>(words.size()), words.data()));
    Args args(2);
    int count = 0;
    split_command_tail(tail, args, 2, count);
    return {count, args(1).stored, args(2).stored, args(1).typed, args(2).typed};
}

TEST(CommandTail, WordsAreRunsOfBytesOtherThanBlankAndTab)
{
    struct Row {
        std::vector<const char*> argv;
        int count;
        std::string first, second;
    };
    // Upper-casing touches ASCII letters only: in "\xe0\xff\x80z" just the z changes. A carriage
    // return ends the tail, so {"a\rb", "c"} gives the single word A and c is never reached.
    const Row rows[] = {
        {{}, 0, "", ""},
        {{"  ", "\t \t"}, 0, "", ""},
        {{"one"}, 1, "ONE", ""},
        {{" \t a.fnt\t", "  b.fnt  "}, 2, "A.FNT", "B.FNT"},
        {{"a", "b", "c", "d"}, 2, "A", "B"},
        {{"\"quoted", "name\""}, 2, "\"QUOTED", "NAME\""},
        {{"x,y;z", "/p/q"}, 2, "X,Y;Z", "/P/Q"},
        {{"\x0c\x1a", "\x01"}, 2, "\x0c\x1a", "\x01"},
        {{"\xe0\xff\x80z", "\xb5"}, 2, "\xe0\xff\x80Z", "\xb5"},
        {{"a\rb", "c"}, 1, "A", ""},
        {{"", "", "x"}, 1, "X", ""},
    };
    for (const auto& row : rows) {
        Split got = split(row.argv);
        EXPECT_EQ(got.count, row.count) << row.first;
        EXPECT_EQ(got.first, row.first);
        EXPECT_EQ(got.second, row.second);
    }
}

TEST(CommandTail, TheTypedFormKeepsItsCase)
{
    Split got = split({"Old.fnt", "nEw.FNT", "third"});
    EXPECT_EQ(got.first, "OLD.FNT");
    EXPECT_EQ(got.first_typed, "Old.fnt");
    EXPECT_EQ(got.second, "NEW.FNT");
    EXPECT_EQ(got.second_typed, "nEw.FNT");
}

TEST(CommandTail, AWordAsLongAsTheTailIsStoredWhole)
{
    std::string word(100000, 'q');
    Split got = split({word.c_str()});
    EXPECT_EQ(got.first, std::string(100000, 'Q'));
}

TEST(CommandTail, AnArgumentWithSeveralWordsIsNoticedWhereItGivesAKeptWord)
{
    auto several = [](std::vector<const char*> words) {
        words.insert(words.begin(), "charweld");
        return holds_split_argument(read_command_tail(os::this_host().console.command_line(
                                        static_cast<int>(words.size()), words.data())),
            2);
    };
    EXPECT_TRUE(several({"a b"}));
    EXPECT_TRUE(several({"a", "b\tc"}));
    // The first argument supplies both kept words, a and b, which leaves c ignored.
    EXPECT_TRUE(several({"a b", "c"}));
    // Words after the second are ignored, and so is an argument that holds only such words.
    EXPECT_FALSE(several({"a", "b", "c d"}));
    EXPECT_FALSE(several({"a", "b", "c d e", "f"}));
    // Blanks around a word do not split an argument: " a " still holds one word.
    EXPECT_FALSE(several({" a ", "\tb\t", "c"}));
    EXPECT_FALSE(several({"a\r b", "c"}));  // the blank after the carriage return is never seen
    EXPECT_FALSE(several({}));
}

}  // namespace
}  // namespace charweld
