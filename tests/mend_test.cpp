// The mend from end to end: the built binary on real files in a temporary directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "harness.h"

namespace charweld::test {
namespace {

// Every size where the pieces change, and sizes past one and several buffers, each with the
// length the README gives its destination (a 0-byte source gives the 10-byte piece alone, up to
// 118 bytes give 10 more, 118 to 220 give 128, and from 220 on 92 fewer).
struct Size {
    std::size_t source;
    // Stated apart from `mended`, so that the test can hold that function to it before using its
    // result as the expected content.
    std::size_t destination;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `Size`; without it a failing case would show the raw bytes of the struct.
void PrintTo(const Size& size, std::ostream* out)
{
    *out << size.source << " bytes";
}

class SourceSize : public ::testing::TestWithParam<Size> { };

TEST_P(SourceSize, DestinationHoldsTheRewrittenPrologueAndTheTail)
{
    const Size size = GetParam();
    std::string source = pattern(size.source, static_cast<unsigned>(size.source));
    // The oracle the row compares byte for byte has the documented length.
    ASSERT_EQ(mended(source).size(), size.destination);
    // The source stands in `after` as well: the mend has to leave it byte for byte as it was.
    check_row({.title = "a source of " + std::to_string(size.source) + " bytes",
        .before = {{"old.fnt", source}},
        .args = {"old.fnt", "new.fnt"},
        .output = progress_output("OLD.FNT", "NEW.FNT"),
        .after = {{"old.fnt", source}, {"new.fnt", mended(source)}}});
}

// The neighbours of each change are here: 117 gives 127, 118 gives 128, the length then stays at
// 128 up to 220, and 221 gives 129. The source of 131072 - 128 + 220 = 131164 bytes has 130944
// bytes past offset 220, which with the 128 before them make a destination of exactly 131072.
INSTANTIATE_TEST_SUITE_P(Sizes, SourceSize,
    ::testing::Values(Size{0, 10}, Size{1, 11}, Size{79, 89}, Size{80, 90}, Size{81, 91}, Size{117, 127},
        Size{118, 128}, Size{119, 128}, Size{219, 128}, Size{220, 128}, Size{221, 129}, Size{1000, 908},
        Size{4096, 4004}, Size{131072 - 128 + 220, 131072}, Size{3u << 20, (3u << 20) - 92},
        Size{(9u << 20) + 17, (9u << 20) + 17 - 92}));

TEST(Mend, FilesAndNames)
{
    // The explicit lengths 11 and 3 are needed because both literals begin with a NUL, where a
    // plain C string would end. The 300 bytes in front put the special bytes past offset 220, in
    // the part that is copied unchanged.
    const std::string special = pattern(300) +
        std::string("\x00\x0d\x0a\x1a\xff\x0d\x0d\x0a\x0a\x1a\x1a", 11) + std::string(20000, 'x') +
        std::string("\x00\x00\x1a", 3);
    const std::string small = pattern(400), medium = pattern(1000), large = pattern(3000);
    // The old destinations of 500000 and 5 bytes lie on either side of the 2908 that a 3000-byte
    // source gives, so bytes left over from the longer one would show. In the upper-case row
    // `FONTS` is a plain file, so opening the name as it is displayed would fail.
    const Row rows[] = {
        {.title = "special bytes and long lines pass unchanged",
            .before = {{"s", special}},
            .args = {"s", "d"},
            .output = progress_output("S", "D"),
            .after = {{"s", special}, {"d", mended(special)}}},
        {.title = "a longer existing destination is replaced",
            .before = {{"s", large}, {"d", std::string(500000, 'Q')}},
            .args = {"s", "d"},
            .output = progress_output("S", "D"),
            .after = {{"d", mended(large)}}},
        {.title = "a shorter existing destination is replaced",
            .before = {{"s", large}, {"d", std::string(5, 'Q')}},
            .args = {"s", "d"},
            .output = progress_output("S", "D"),
            .after = {{"d", mended(large)}}},
        {.title = "files are opened as typed and shown in upper case",
            .before = {{"Fonts/"}, {"Fonts/Old.fnt", medium}, {"FONTS", "not a directory"}},
            .args = {"Fonts/Old.fnt", "new.fnt"},
            .output = progress_output("FONTS/OLD.FNT", "NEW.FNT"),
            .after = {{"new.fnt", mended(medium)}, {"NEW.FNT", must_not_exist}}},
        // "x" does not exist: "sub/./x/../b.fnt" still names sub/b.fnt.
        {.title = "dot components and dot names resolve as text",
            .before = {{"sub/"}, {".fonts/"}, {".fonts/..x", small}},
            .args = {".fonts/..x", "sub/./x/../b.fnt"},
            .output = progress_output(".FONTS/..X", "SUB/./X/../B.FNT"),
            .after = {{"sub/b.fnt", mended(small)}}},
    };
    for (const Row& row : rows)
        check_row(row);
}

// Past the 32-bit time_t (2038-01-19), on every CPU: 2040-01-01.
TEST(Mend, FilesDatedAfter2038AreMended)
{
    // The inner lambda copies `names`, since it runs after the temporary vector passed here is
    // gone. It returns nothing, as ASSERT_EQ requires, and a failed assertion leaves only the
    // lambda.
    const auto dated_2040 = [](const std::vector<std::string>& names) {
        return [names](const TempDir& dir) {
            // Access time, then modification time. 2208988800 is above 2147483647, the largest
            // signed 32-bit value.
            const struct timespec times[2] = {{2208988800, 0}, {2208988800, 0}};
            for (const auto& name : names)
                ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0) << name;
        };
    };
    // The old destination is longer than the 4908 bytes that replace it and differs in content, so
    // a run that left it alone or failed to shorten it would be noticed.
    const std::string source = pattern(5000), old = pattern(9000, 3);
    const Row rows[] = {
        {.title = "a source dated 2040",
            .before = {{"s", source}},
            .args = {"s", "d"},
            .output = progress_output("S", "D"),
            .after = {{"s", source}, {"d", mended(source)}},
            .setup = dated_2040({"s"})},
        {.title = "an existing destination dated 2040 is replaced",
            .before = {{"s", source}, {"d", old}},
            .args = {"s", "d"},
            .output = progress_output("S", "D"),
            .after = {{"d", mended(source)}},
            .setup = dated_2040({"s", "d"})},
        {.title = "a font dated 2040 mended under its own name",
            .before = {{"f", source}},
            .args = {"f", "f"},
            .output = progress_output("F", "F"),
            .after = {{"f", mended(source)}, {temporary, must_not_exist}},
            .setup = dated_2040({"f"})},
    };
    for (const Row& row : rows)
        check_row(row);
}

}  // namespace
}  // namespace charweld::test
