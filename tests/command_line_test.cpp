// The command line: the command tail and its split into words, the usage line, and the names the
// words give: the name rules, the limit of a canonical name in characters, the current directory
// names are resolved in. The canonical name's rules alone, with no host beneath them, are in
// canonical_name_test.cpp, which the Windows tests build too.
#include <gtest/gtest.h>

#include <unistd.h>

#include "front/command_tail.h"
#include "harness.h"

namespace charweld {
namespace {

// What the splitter makes of a tail: how many words it kept, and the first two of them in both
// forms. The stored form has its ASCII letters in upper case; the typed form is as it was given.
struct Split {
    int count;
    std::string first, second;
    std::string first_typed, second_typed;
};

// Goes the way from an argument vector to the kept words: the host's console joins the vector into
// a tail, and split_command_tail takes at most two words from it. So a, b, c, d gives a count of
// 2, not 4.
Split split(std::vector<const char*> words)
{
    // The console expects the program's name at index 0, as in main's argv; without it the first
    // argument under test would be taken for the name. The vector is a copy, so the caller's row
    // stays as it was.
    words.insert(words.begin(), "charweld");
    CommandTail tail =
        read_command_tail(os::this_host().console.command_line(static_cast<int>(words.size()), words.data()));
    Args args(2);
    int count = 0;
    split_command_tail(tail, args, 2, count);
    // The words are numbered from 1. A word that was not found reads as an empty string, which the
    // rows rely on where count is below 2.
    return {count, args(1).stored, args(2).stored, args(1).typed, args(2).typed};
}

TEST(CommandTail, WordsAreRunsOfBytesOtherThanBlankAndTab)
{
    // Here argv leaves out the program's name, which split() puts in front. The expected words are
    // in the stored, upper-case form.
    struct Row {
        std::vector<const char*> argv;
        int count;
        std::string first, second;
    };
    // Quotes, commas, semicolons, slashes and control bytes such as 0x0c are ordinary parts of a
    // word. Upper case touches ASCII letters alone: in e0 ff 80 z just the z changes. A carriage
    // return ends the whole tail, so "a\rb", "c" leaves one word, A. Empty arguments add no word
    // at this level; the program's refusal of them is tested under Usage.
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

// The two forms have different uses: the program's output shows the stored one, while files are
// opened and made under the typed one, which matters where names differ by case.
TEST(CommandTail, TheTypedFormKeepsItsCase)
{
    Split got = split({"Old.fnt", "nEw.FNT", "third"});
    EXPECT_EQ(got.first, "OLD.FNT");
    EXPECT_EQ(got.first_typed, "Old.fnt");
    EXPECT_EQ(got.second, "NEW.FNT");
    EXPECT_EQ(got.second_typed, "nEw.FNT");
}

// A word must not be cut at some fixed length here; the limit on names is applied later, to the
// canonical name.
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
        // The 2 is the number of words the program keeps, so that an argument counts as split only
        // if one of its words is among the first two.
        return holds_split_argument(read_command_tail(os::this_host().console.command_line(
                                        static_cast<int>(words.size()), words.data())),
            2);
    };
    // One argument gives both kept words here, a and b, so a count of words alone would not tell
    // this from two proper arguments.
    EXPECT_TRUE(several({"a b"}));
    EXPECT_TRUE(several({"a", "b\tc"}));
    EXPECT_TRUE(several({"a b", "c"}));
    // Words after the second are ignored, and so is an argument that holds only such words.
    EXPECT_FALSE(several({"a", "b", "c d"}));
    EXPECT_FALSE(several({"a", "b", "c d e", "f"}));
    // Blanks around a single word do not split it: " a " still holds one word.
    EXPECT_FALSE(several({" a ", "\tb\t", "c"}));
    EXPECT_FALSE(several({"a\r b", "c"}));  // the blank after the carriage return is never seen
    EXPECT_FALSE(several({}));
}

}  // namespace
}  // namespace charweld

namespace charweld::test {
namespace {

// ---- the words of the built binary's command line ----

const std::string usage = "USEAGE:  CHARWELD  source_font_file  mended_font_file\r\n";

// Each row runs the built program and looks at both its output and the files it leaves. Fewer than
// two words give the usage line, but an empty or blank argument among the first two is refused as
// a bad name, even when it is the only one.
TEST(Usage, WhatTheCommandLineHolds)
{
    const std::string source = pattern(300);
    std::vector<Row> rows;
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"one"}})
        rows.push_back({.title = "fewer than two words show the usage and touch nothing",
            .args = args,
            .output = banner + usage,
            .after = {{"one", must_not_exist}, {"x", must_not_exist}}});
    // A script's empty variable would move the next name into its place.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"", "x"}, {"  ", "\t"}, {"", "s", "d"}, {"   ", "s", "d"}, {"s", "", "d"}, {"s", " \t "}, {""}})
        rows.push_back({.title = "an empty or blank argument among the first two is a bad name",
            .before = {{"s", source}, {"d", "old"}},
            .args = args,
            .output = banner + report("Bad file name", "0010"),
            .after = {{"s", source}, {"d", "old"}, {"x", must_not_exist}}});
    // Words that are not kept are not checked either, so an empty one in third place does no harm.
    rows.push_back({.title = "an empty third argument is ignored like any other",
        .before = {{"s", source}},
        .args = {"s", "d", ""},
        .output = progress_output("S", "D"),
        .after = {{"d", mended(source)}}});
    rows.push_back({.title = "--help is one word", .args = {"--help"}, .output = banner + usage});
    // A leading hyphen has no meaning to the program: -s is read and -d is written as plain files.
    rows.push_back({.title = "options are names",
        .before = {{"-s", source}},
        .args = {"-s", "-d"},
        .output = progress_output("-S", "-D"),
        .after = {{"-d", mended(source)}}});
    rows.push_back({.title = "words after the second are ignored",
        .before = {{"a", pattern(250)}},
        .args = {"a", "b", "c", "d"},
        .output = progress_output("A", "B"),
        .after = {{"b", mended(pattern(250))}, {"c", must_not_exist}}});
    // The tail ends after "a", so one word is left and the second argument is never seen: the
    // result is the usage line, not a bad name.
    rows.push_back({.title = "a carriage return ends the tail",
        .args = {"a\rb", "c"},
        .output = banner + usage,
        .after = {{"a", must_not_exist}}});
    for (const Row& row : rows)
        check_row(row);
}

TEST(CommandLine, AnArgumentHoldingTwoWordsTouchesNothing)
{
    std::vector<FileAfter> none;
    // Both cases are looked for, since a wrongly split word could reach the disk in its typed or
    // its stored form.
    for (const char* name : {"a", "A", "b", "B", "c", "C", "a b"})
        none.push_back({name, must_not_exist});
    // The last set, "a b" alone, would pass as a source and a destination if words were merely
    // counted. No source exists in any of the runs, so the bad name also shows that the refusal
    // comes before a file is opened.
    for (const auto& args : std::vector<std::vector<std::string>>{{"a b", "c"}, {"a", "b\tc"}, {"a b"}})
        check_row({.title = "a blank inside an argument",
            .args = args,
            .output = banner + report("Bad file name", "0010"),
            .after = none});
    check_row({.title = "blanks only around an argument are fine",
        .before = {{"a", source_bytes}},
        .args = {" a ", "\tb"},
        .output = progress_output("A", "B"),
        .after = {{"b", mended(source_bytes)}}});
}

TEST(CommandLine, OnlyTheWordsThatAreKeptMayNotHoldABlank)
{
    TempDir dir;
    dir.write("a.fnt", pattern(400, 12));
    // "c d" is in third place, so its blank does not matter. In the second run "b c" is in second
    // place and gives a kept word, which makes the same kind of argument a bad name.
    Outcome run = run_charweld({"a.fnt", "b.fnt", "c d"}, {.directory = dir.path()});
    EXPECT_EQ(run.output, progress_output("A.FNT", "B.FNT"));
    EXPECT_TRUE(dir.read("b.fnt") == mended(pattern(400, 12)));
    EXPECT_FALSE(dir.read("c"));

    Outcome split = run_charweld({"a.fnt", "b c"}, {.directory = dir.path()});
    EXPECT_EQ(split.output, banner + report("Bad file name", "0010"));
}

// ---- the names they give ----

const std::string long_name = "/" + std::string(125, 'n') + "/abc";  // 130 characters

TEST(CommandLine, NamesThatBreakTheNameRules)
{
    std::vector<Failing> rows = {
        {{.title = "asterisk in the source's last component",
             .before = {source_file},
             .args = {"a*.fnt", "d"},
             .after = {{"d", must_not_exist}, {"a*.fnt", must_not_exist}}},
            "Bad file name", "0100"},
        {{.title = "question mark in the destination",
             .before = {source_file},
             .args = {"s", "d?"},
             .after = {source_kept, {"d?", must_not_exist}}},
            "Bad file name", "0110"},
        {{.title = "colon, no drive letters",
             .before = {source_file},
             .args = {"s", "c:d"},
             .after = {source_kept}},
            "Bad file name", "0110"},
        {{.title = "control byte", .before = {source_file}, .args = {"s", "d\x1b"}, .after = {source_kept}},
            "Bad file name", "0110"},
        {{.title = "above the root", .before = {source_file}, .args = {"s", "/../d"}, .after = {source_kept}},
            "Bad file name", "0110"},
        {{.title = "canonical name of 130 characters",
             .before = {source_file},
             .args = {"s", long_name},
             .after = {source_kept}},
            "Bad file name", "0110"},
        {{.title = "asterisk in a directory is no wildcard",
             .before = {source_file},
             .args = {"s", "x*/d"},
             .after = {source_kept, {"d", must_not_exist}}},
            "Path not found", "0110"},
    };
    // Looping over a std::string leaves out the literal's closing null, which a loop over the bare
    // literal would include. Each character stands in the middle of the name, as in d+x.
    for (char bad : std::string("\"+,;<=>[]|"))
        rows.push_back({{.title = std::string("bad character ") + bad,
                            .before = {source_file},
                            .args = {"s", std::string("d") + bad + "x"},
                            .after = {source_kept}},
            "Bad file name", "0110"});
    for (const auto& row : rows)
        check_failing(row);
}

TEST(CommandLine, ACanonicalNameOf129CharactersIsAllowed)
{
    // 1 + 124 + 4 makes 129, the longest name allowed. The missing directory shows that it passed:
    // the run gets as far as "Path not found" instead of stopping at "Bad file name".
    std::string name = "/" + std::string(124, 'n') + "/abc";  // 129 characters
    check_failing({{.title = "a destination of 129 characters in a missing directory",
                       .before = {source_file},
                       .args = {"s", name}},
        "Path not found", "0110"});
}

// The limit of a name is 129 characters, not bytes: 44 CJK characters (132 bytes) are a name
// like any other. How the console lines fit is the console's matter, not looked at here.
TEST(CommandLine, ANameInCjkCountsItsCharacters)
{
    // The name is resolved against the temporary directory, whose path counts too: with its
    // separator and these 44 characters it must stay within 129, so the directory's path may have
    // 84 at most.
    std::string name;
    for (int i = 0; i < 44; ++i)
        name += "\xe5\xad\x97";
    TempDir dir;
    const std::string source = pattern(3000, 15);
    dir.write(name, source);
    Outcome run = run_charweld({name, "d"}, {.directory = dir.path()});
    EXPECT_EQ(run.output.find("Bad file name"), std::string::npos) << run.output;
    EXPECT_TRUE(dir.read("d") == mended(source));

    // 130 characters of path are one too many all the same.
    std::string too_long = name + std::string(130 - (dir.path().size() + 1) - 44, 'x');
    // The x's fill the canonical name up to exactly 130 characters: with a directory path of 15,
    // that is 16 + 44 + 70. The CJK part counts as 44 there, not as its 132 bytes.
    Outcome refused = run_charweld({too_long, "e"}, {.directory = dir.path()});
    EXPECT_NE(refused.output.find(report("Bad file name", "0100")), std::string::npos) << refused.output;
    EXPECT_FALSE(dir.read("e"));
}

TEST(CommandLine, TheCurrentDirectoryCountsTowardsTheLimit)
{
    TempDir dir;
    // The directory's own path is already far beyond 129 characters, so even the one-letter name s
    // cannot fit. The source is not created: the name is refused before anyone looks for it.
    std::string deep = std::string(200 - dir.path().size(), 'x');
    check_failing({{.title = "a current directory of 200 characters",
                       .before = {{deep + "/"}},
                       .args = {"s", "d"},
                       .options = {.directory = dir / deep}},
                      "Bad file name", "0100"},
        &dir);
}

TEST(CommandLine, AVanishedCurrentDirectoryIsAnUnavailableDevice)
{
    // A relative name needs the current directory's path, and a removed directory has none to
    // give. The failure is therefore reported for the device, before s is looked for.
    TempDir dir;
    std::string gone = dir / "gone";
    check_failing({{.title = "the current directory is removed before the run starts",
                       .before = {{"gone/"}},
                       .args = {"s", "d"},
                       .options = {.directory = gone,
                           .in_child =
                               [gone] {
                                   // The removal has to follow the child's entry into the
                                   // directory, which could not be entered otherwise; Linux lets a
                                   // process remove the directory it stands in. If it fails, the
                                   // child ends at once through _exit, without running exit
                                   // handlers, rather than test a directory that still exists.
                                   if (rmdir(gone.c_str()) != 0)
                                       _exit(119);
                               }}},
                      "Device unavailable", "0100"},
        &dir);
}

TEST(CommandLine, AbsoluteNamesWork)
{
    // The directory is made here and handed to check_row, because its path is needed to write the
    // arguments. Running from the root shows that absolute names do not depend on the current
    // directory; the output shows the whole path in upper case, while the files keep their typed
    // names.
    TempDir dir;
    std::string source = pattern(400);
    check_row(dir,
        {.title = "absolute names, run from the root directory",
            .before = {{"s", source}},
            .args = {dir / "s", dir / "d"},
            .output = progress_output(upper_case(dir / "s"), upper_case(dir / "d")),
            .after = {{"d", mended(source)}},
            .options = {.directory = "/"}});
}

}  // namespace
}  // namespace charweld::test
