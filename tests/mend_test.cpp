// The mend from end to end: the built binary on real files in a temporary directory.
#include <gtest/gtest.h>

#include "harness.h"

namespace charweld::test {
namespace {

const std::string banner = "CHARWELD     Rev 1.1\r\n";
const std::string usage = "USEAGE:  CHARWELD  source_font_file  mended_font_file\r\n";

// Every size where the pieces change, and sizes past one and several buffers.
class SourceSize : public ::testing::TestWithParam<std::size_t> { };

TEST_P(SourceSize, DestinationHoldsTheRewrittenPrologueAndTheTail)
{
    TempDir dir;
    std::string source = pattern(GetParam(), static_cast<unsigned>(GetParam()));
    dir.write("old.fnt", source);

    Outcome run = run_charweld({"old.fnt", "new.fnt"}, {.directory = dir.path()});

    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.output, progress_output("OLD.FNT", "NEW.FNT"));
    EXPECT_EQ(dir.read("old.fnt"), source);
    auto destination = dir.read("new.fnt");
    ASSERT_TRUE(destination);
    EXPECT_EQ(destination->size(), mended(source).size());
    EXPECT_TRUE(*destination == mended(source)) << "destination bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Sizes, SourceSize,
    ::testing::Values(
        0, 1, 79, 80, 81, 117, 118, 119, 219, 220, 221, 4096, 131072 - 128 + 220, 3u << 20, (9u << 20) + 17));

TEST(Mend, DocumentedSizesGiveTheDocumentedLengths)
{
    const std::pair<std::size_t, std::size_t> sizes[] = {
        {0, 10}, {79, 89}, {80, 90}, {118, 128}, {219, 128}, {220, 128}, {221, 129}, {1000, 908}};
    for (auto [source_size, destination_size] : sizes) {
        TempDir dir;
        dir.write("s", pattern(source_size));
        run_charweld({"s", "d"}, {.directory = dir.path()});
        EXPECT_EQ(dir.read("d").value_or("?").size(), destination_size) << "source of " << source_size;
    }
}

TEST(Mend, SpecialBytesAndLongLinesPassUnchanged)
{
    TempDir dir;
    std::string source = pattern(300);
    source += std::string("\x00\x0d\x0a\x1a\xff\x0d\x0d\x0a\x0a\x1a\x1a", 11);
    source += std::string(20000, 'x');
    source += std::string("\x00\x00\x1a", 3);
    dir.write("s", source);
    run_charweld({"s", "d"}, {.directory = dir.path()});
    EXPECT_TRUE(dir.read("d") == mended(source));
}

TEST(Mend, ExistingDestinationIsReplacedWhetherLongerOrShorter)
{
    for (std::size_t old_size : {std::size_t{5}, std::size_t{500000}}) {
        TempDir dir;
        std::string source = pattern(3000);
        dir.write("s", source);
        dir.write("d", std::string(old_size, 'Q'));
        run_charweld({"s", "d"}, {.directory = dir.path()});
        EXPECT_TRUE(dir.read("d") == mended(source)) << "old destination of " << old_size;
    }
}

TEST(Mend, MissingSourceIsCreatedEmptyAndGivesTheInsertedPiece)
{
    TempDir dir;
    Outcome run = run_charweld({"none.fnt", "d"}, {.directory = dir.path()});
    EXPECT_EQ(run.output, progress_output("NONE.FNT", "D"));
    EXPECT_EQ(dir.read("none.fnt"), "");
    EXPECT_EQ(dir.read("d"), std::string("ational\r\n\x1a", 10));
}

TEST(Mend, ReadOnlySourceIsMendedByAnUnprivilegedUser)
{
    TempDir dir;
    std::string source = pattern(1000);
    dir.write("s", source, 0444);
    Outcome run = run_charweld({"s", "d"}, {.directory = dir.path(), .unprivileged = true});
    EXPECT_EQ(run.output, progress_output("S", "D"));
    EXPECT_TRUE(dir.read("d") == mended(source));
}

TEST(Mend, FilesAreOpenedAsTypedAndShownInUpperCase)
{
    TempDir dir;
    dir.make_directory("Fonts");
    std::string source = pattern(700);
    dir.write("Fonts/Old.fnt", source);
    dir.write("FONTS", "not a directory");
    Outcome run = run_charweld({"Fonts/Old.fnt", "new.fnt"}, {.directory = dir.path()});
    EXPECT_EQ(run.output, progress_output("FONTS/OLD.FNT", "NEW.FNT"));
    EXPECT_TRUE(dir.read("new.fnt") == mended(source));
    EXPECT_FALSE(dir.read("NEW.FNT"));
}

TEST(Mend, DotComponentsAndDotNamesResolveAsText)
{
    TempDir dir;
    dir.make_directory("sub");
    dir.make_directory(".fonts");
    std::string source = pattern(400);
    dir.write(".fonts/..x", source);
    // "x" does not exist: "sub/./x/../b.fnt" still names sub/b.fnt.
    Outcome run = run_charweld({".fonts/..x", "sub/./x/../b.fnt"}, {.directory = dir.path()});
    EXPECT_EQ(run.output, progress_output(".FONTS/..X", "SUB/./X/../B.FNT"));
    EXPECT_TRUE(dir.read("sub/b.fnt") == mended(source));
}

TEST(Mend, AbsoluteNamesWork)
{
    TempDir dir;
    std::string source = pattern(400);
    dir.write("s", source);
    run_charweld({dir / "s", dir / "d"}, {.directory = "/"});
    EXPECT_TRUE(dir.read("d") == mended(source));
}

TEST(Usage, FewerThanTwoWordsShowTheUsageAndTouchNothing)
{
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"one"}, {"  ", "\t"}, {"", "x"}}) {
        TempDir dir;
        Outcome run = run_charweld(args, {.directory = dir.path()});
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.output, banner + usage);
        EXPECT_FALSE(dir.read("one"));
        EXPECT_FALSE(dir.read("x"));
    }
}

TEST(Usage, OptionsAreNamesAndHelpIsOneWord)
{
    TempDir dir;
    EXPECT_EQ(run_charweld({"--help"}, {.directory = dir.path()}).output, banner + usage);
    dir.write("-s", pattern(300));
    run_charweld({"-s", "-d"}, {.directory = dir.path()});
    EXPECT_TRUE(dir.read("-d") == mended(pattern(300)));
}

TEST(Usage, WordsAfterTheSecondAreIgnored)
{
    TempDir dir;
    dir.write("a", pattern(250));
    Outcome run = run_charweld({"a", "b", "c", "d"}, {.directory = dir.path()});
    EXPECT_EQ(run.output, progress_output("A", "B"));
    EXPECT_TRUE(dir.read("b") == mended(pattern(250)));
    EXPECT_FALSE(dir.read("c"));
}

TEST(Usage, ACarriageReturnEndsTheTail)
{
    TempDir dir;
    Outcome run = run_charweld({"a\rb", "c"}, {.directory = dir.path()});
    EXPECT_EQ(run.output, banner + usage);
    EXPECT_FALSE(dir.read("a"));
}

TEST(Console, TheFitRuleBreaksBeforeANameThatDoesNotFit)
{
    // "Mending Font file  " takes 19 columns of 80: a 61-character name still fits.
    for (std::size_t length : {std::size_t{61}, std::size_t{62}}) {
        TempDir dir;
        std::string name = std::string(length - 4, 'a') + ".fnt";
        dir.write(name, "");
        Outcome run = run_charweld({name, "d"}, {.directory = dir.path()});
        std::string shown = std::string(length - 4, 'A') + ".FNT";
        std::string expected = banner + "Mending Font file  " + (length == 62 ? "\r\n" : "") + shown +
            (length == 62 ? "  ==>  D\r\n" : "\r\n  ==>  D\r\n");
        EXPECT_EQ(run.output, expected) << "name of " << length;
    }
}

// Control bytes are word bytes; the name rule then refuses them.
TEST(Console, ALineFeedInANameIsWrittenAsALineEndWhenRedirected)
{
    TempDir dir;
    Outcome run = run_charweld({"a\nb", "d"}, {.directory = dir.path()});
    EXPECT_EQ(run.output, progress_output("A\r\nB", "D") + report("Bad file name", "0100"));
}

TEST(Console, HighBytesAreWordBytesAndKeepTheirValue)
{
    TempDir dir;
    std::string name = "\xe9t\xe9\x80\xff.fnt";
    dir.write(name, pattern(300));
    Outcome run = run_charweld({name, "\x0c\x1a"}, {.directory = dir.path()});
    EXPECT_EQ(
        run.output, progress_output("\xe9T\xe9\x80\xff.FNT", "\x0c\x1a") + report("Bad file name", "0110"));
}

}  // namespace
}  // namespace charweld::test
