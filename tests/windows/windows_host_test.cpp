// The Windows host on real files, in-process under wine: what the mend relies on it for.
#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/break_request.h"
#include "os/windows/text.h"
#include "os/windows/windows_host.h"

namespace charweld {
namespace {

using os::Access;
using os::Reach;

class WindowsHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        wchar_t temporary[MAX_PATH];
        GetTempPathW(MAX_PATH, temporary);
        directory_ = os::windows::utf8_of(temporary) + "cw" + std::to_string(GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(CreateDirectoryW(os::windows::wide_of(directory_).c_str(), nullptr));
    }
    void TearDown() override
    {
        for (const std::string& name : made_)
            DeleteFileW(os::windows::wide_of(name).c_str());
        RemoveDirectoryW(os::windows::wide_of(directory_).c_str());
    }

    std::string path(const std::string& name)
    {
        made_.push_back(directory_ + "\\" + name);
        return made_.back();
    }

    // A file with these bytes, made as any program makes one: the host makes its own private.
    std::string file(const std::string& name, const std::string& bytes)
    {
        std::string full = path(name);
        HANDLE made = CreateFileW(os::windows::wide_of(full).c_str(), GENERIC_WRITE, 0, nullptr,
            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(made, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD put = 0;
        EXPECT_TRUE(WriteFile(made, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr));
        EXPECT_EQ(put, bytes.size());
        CloseHandle(made);
        return full;
    }

    std::string content(const std::string& full)
    {
        auto opened = host_.open(full, Access::read_only, Reach::ordinary);
        EXPECT_TRUE(opened.ok()) << full << ": " << opened.error;
        std::string bytes(4096, '\0');
        auto got = host_.read(opened.value, bytes.data(), bytes.size());
        static_cast<void>(host_.close(opened.value));
        bytes.resize(got.value);
        return bytes;
    }

    os::windows::WindowsHost host_;
    std::string directory_;
    std::vector<std::string> made_;
};

// As a same-name mend does: the temporary file is made new and held, its writer a second handle
// that is closed; another run cannot open it for writing by any way, and its making of the same
// name finds it in use, while the hold still flushes and renames it.
TEST_F(WindowsHostTest, ATemporaryFileIsMadeNewHeldAgainstOtherWritersAndStillRenamed)
{
    std::string temporary = path("TEMP.#$%");
    std::string font = path("font.fnt");
    auto held = host_.create_private(temporary);
    ASSERT_TRUE(held.ok()) << held.error;
    auto writer = host_.duplicate(held.value);
    ASSERT_TRUE(writer.ok()) << writer.error;
    EXPECT_EQ(host_.create_private(temporary).error, os::error::busy)
        << "an empty one another run has just made";
    ASSERT_EQ(host_.write(writer.value, "mended", 6).value, 6U);
    ASSERT_TRUE(host_.close(writer.value).ok());

    for (Reach reach : {Reach::plain_file, Reach::ordinary}) {
        auto second = host_.open(temporary, Access::write_only, reach);
        EXPECT_FALSE(second.ok());
        EXPECT_EQ(entry_of(host_.failure_for(second.error, os::Operation::open_destination)).number, 70);
    }
    EXPECT_EQ(host_.create_private(temporary).error, os::error::busy) << "one another run holds";
    // Readers may look at it.
    EXPECT_EQ(content(temporary), "mended");

    EXPECT_TRUE(host_.sync(held.value).ok());
    auto renamed = host_.rename_without_replacing(temporary, font);
    EXPECT_TRUE(renamed.ok()) << renamed.error;
    EXPECT_FALSE(host_.examine_name(temporary).ok());
    // Open to nobody else (under wine not even to a deletion by its name), it is removed through
    // the run's handle, by the name it has now.
    EXPECT_TRUE(host_.remove_open(held.value, font).ok());
    EXPECT_TRUE(host_.close(held.value).ok());
    EXPECT_FALSE(host_.examine_name(font).ok());
    // Nobody holds a leftover, and it holds bytes: the name is taken.
    EXPECT_EQ(host_.create_private(file("leftover", "bytes")).error, os::error::taken);
}

TEST_F(WindowsHostTest, TheRenameNeverReplacesAFile)
{
    std::string from = file("from", "new"), to = file("to", "old");
    auto renamed = host_.rename_without_replacing(from, to);
    EXPECT_FALSE(renamed.ok());
    EXPECT_EQ(content(to), "old");
    EXPECT_EQ(content(from), "new");
}

// One file by every name it has, hard links included; another file is another.
TEST_F(WindowsHostTest, AFileIsTheSameByEveryNameAndHandle)
{
    std::string a = file("a.fnt", "x"), other = file("other.fnt", "x");
    std::string link = path("link.fnt");
    ASSERT_TRUE(
        CreateHardLinkW(os::windows::wide_of(link).c_str(), os::windows::wide_of(a).c_str(), nullptr));
    std::string upper = a;
    for (char& c : upper)
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;

    auto by_name = host_.examine_name(a);
    ASSERT_TRUE(by_name.ok());
    EXPECT_EQ(by_name.value.kind, os::FileKind::regular);
    EXPECT_EQ(by_name.value.links, 2U);
    for (const std::string& name : {upper, link}) {
        auto opened = host_.open(name, Access::read_only, Reach::ordinary);
        ASSERT_TRUE(opened.ok()) << name;
        auto info = host_.examine(opened.value);
        static_cast<void>(host_.close(opened.value));
        EXPECT_EQ(info.value.id, by_name.value.id) << name;
    }
    EXPECT_NE(host_.examine_name(other).value.id, by_name.value.id);
    EXPECT_EQ(host_.examine_name(directory_).value.kind, os::FileKind::directory);
}

// The deletion of a same-name mend compares the file first: another file, or the same one
// changed since it was examined, is not deleted.
TEST_F(WindowsHostTest, OnlyTheFileReadIsDeletedAndOnlyWhileItIsUnchanged)
{
    std::string read = file("read.fnt", "read"), other = file("other.fnt", "other");
    auto like = host_.examine_name(read).value;
    EXPECT_EQ(host_.remove(other, like).error, os::error::busy);
    EXPECT_EQ(content(other), "other");

    auto changed = like;
    changed.modified += 1;
    EXPECT_EQ(host_.remove(read, changed).error, os::error::busy);
    EXPECT_EQ(content(read), "read");
    EXPECT_TRUE(host_.remove(read, like).ok());
    EXPECT_FALSE(host_.examine_name(read).ok());
}

// A file's access list in its string form, or "error N".
std::string access_list(const std::string& name)
{
    std::wstring wide = os::windows::wide_of(name);
    DWORD size = 0;
    GetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    std::string descriptor(size, '\0');
    LPWSTR text = nullptr;
    if (!GetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), size, &size) ||
        !ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
        return "error " + std::to_string(GetLastError());
    std::string list = os::windows::utf8_of(text);
    LocalFree(text);
    return list;
}

bool set_access_list(const std::string& name, const std::string& list)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    bool set = ConvertStringSecurityDescriptorToSecurityDescriptorW(
                   os::windows::wide_of(list).c_str(), SDDL_REVISION_1, &descriptor, nullptr) &&
        SetFileSecurityW(os::windows::wide_of(name).c_str(), DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    return set;
}

// Lists to give a file made as any program makes one, which is open to everyone: narrower (its
// list with everyone's entry taken out) and wider (everyone given all).
std::vector<std::string> narrower_and_wider(const std::string& name)
{
    std::string usual = access_list(name);
    EXPECT_NE(usual.find(";;;WD)"), std::string::npos)
        << "a new file is not open to everyone here: " << usual;
    std::size_t everyone = usual.rfind('(', usual.find(";;;WD)"));
    if (everyone == std::string::npos)
        return {};
    return {"D:P" + usual.substr(2, everyone - 2) + usual.substr(usual.find(')', everyone) + 1),
        "D:P(A;;FA;;;WD)"};
}

// Under wine an access list is the Linux permission bits, and set on a file it gives the group
// the owner's rights: a file the host makes is the user's alone, new, and stays so whatever its
// origin allows, narrower or wider than a new file (where lists are Windows' own, the origin's is
// given: the end-to-end table's build for that shows it); a copy must not take its font's place.
TEST_F(WindowsHostTest, UnderWineAFileMadeStaysTheUsersAloneWhateverItsOriginAllows)
{
    std::string font = file("font.fnt", "font");
    for (const std::string& wanted : narrower_and_wider(font)) {
        ASSERT_TRUE(set_access_list(font, wanted)) << wanted;
        std::string name = path("new.fnt");
        auto made = host_.create(name, Reach::ordinary);
        ASSERT_TRUE(made.ok()) << made.error;
        std::string private_list = access_list(name);
        EXPECT_EQ(private_list.find(";;;WD)"), std::string::npos) << private_list;
        EXPECT_EQ(host_.create(name, Reach::ordinary).error, os::error::exists);

        auto origin = host_.open(font, Access::read_only, Reach::ordinary);
        ASSERT_TRUE(origin.ok());
        auto allowed = host_.permissions_of(origin.value, host_.examine(origin.value).value);
        ASSERT_TRUE(allowed.ok()) << allowed.error;
        EXPECT_TRUE(host_.give_permissions(made.value, host_.examine(made.value).value, allowed.value).ok())
            << wanted;
        static_cast<void>(host_.close(made.value));
        EXPECT_EQ(access_list(name), private_list) << wanted;
        DeleteFileW(os::windows::wide_of(name).c_str());

        std::string temporary = path("TEMP.#$%");
        auto mend = host_.create_private(temporary);
        ASSERT_TRUE(mend.ok()) << mend.error;
        EXPECT_EQ(access_list(temporary), private_list);
        EXPECT_FALSE(host_.give_attributes(mend.value, origin.value)) << wanted;
        EXPECT_EQ(access_list(temporary), private_list) << wanted;
        static_cast<void>(host_.close(origin.value));
        EXPECT_TRUE(host_.remove_open(mend.value, temporary).ok());
        static_cast<void>(host_.close(mend.value));
    }
}

// The name a same-name mend replaces: a short name's long form; a name that differs only in
// case, or names nothing, stays as it is.
TEST_F(WindowsHostTest, TheReplacedNameIsTheFileItself)
{
    std::string font = file("longfilename.fnt", "font");
    wchar_t short_name[MAX_PATH];
    DWORD length = GetShortPathNameW(os::windows::wide_of(font).c_str(), short_name, MAX_PATH);
    ASSERT_GT(length, 0U);
    std::string typed = os::windows::utf8_of({short_name, length});
    ASSERT_NE(typed, font);
    EXPECT_EQ(host_.replaced_name(typed), font);

    std::string upper = font;
    for (char& c : upper)
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    EXPECT_EQ(host_.replaced_name(upper), upper);
    EXPECT_EQ(host_.replaced_name(directory_ + "\\missing.fnt"), directory_ + "\\missing.fnt");
}

TEST_F(WindowsHostTest, ADestinationIsCutToNothing)
{
    std::string name = file("cut", std::string(300, 'c'));
    auto opened = host_.open(name, Access::write_only, Reach::ordinary);
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(host_.cut(opened.value).ok());
    EXPECT_EQ(host_.examine(opened.value).value.size, 0);
    static_cast<void>(host_.close(opened.value));
}

// A drive that does not exist is no drive, whether its current directory is asked for or a
// name on it is opened or created.
TEST_F(WindowsHostTest, ADriveThatDoesNotExistIsDeviceUnavailable)
{
    char missing = 0;
    for (char letter = 'Y'; letter > 'D' && missing == 0; --letter) {
        wchar_t root[] = {static_cast<wchar_t>(letter), L':', L'\\', L'\0'};
        if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR)
            missing = letter;
    }
    ASSERT_NE(missing, 0);
    auto number = [&](int error, os::Operation operation) {
        return entry_of(host_.failure_for(error, operation)).number;
    };
    EXPECT_EQ(number(host_.current_directory(missing).error, os::Operation::open_source), 68);
    std::string name = std::string(1, missing) + ":\\x.fnt";
    EXPECT_EQ(
        number(host_.open(name, Access::read_only, Reach::ordinary).error, os::Operation::open_source), 68);
    EXPECT_EQ(number(host_.create(name, Reach::ordinary).error, os::Operation::create_destination), 68);

    auto current = host_.current_directory(0);
    ASSERT_TRUE(current.ok());
    EXPECT_EQ(current.value.substr(1, 2), ":\\");
    EXPECT_TRUE(host_.current_directory(current.value[0]).ok());
}

TEST_F(WindowsHostTest, APipeEndsWhenItsWriterClosesIt)
{
    HANDLE reader = nullptr, writer = nullptr;
    ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
    DWORD put = 0;
    WriteFile(writer, "ab", 2, &put, nullptr);
    CloseHandle(writer);
    auto handle = reinterpret_cast<os::Handle>(reader);
    EXPECT_EQ(host_.examine(handle).value.kind, os::FileKind::other);
    char bytes[8];
    EXPECT_EQ(host_.read(handle, bytes, sizeof bytes).value, 2U);
    auto end = host_.read(handle, bytes, sizeof bytes);
    EXPECT_TRUE(end.ok());
    EXPECT_EQ(end.value, 0U);
    static_cast<void>(host_.close(handle));
}

// A read that waits for a pipe gives up once a break has arrived and the read is cancelled,
// as the break handler does.
TEST_F(WindowsHostTest, ABreakCutsShortAReadThatWaitsForAPipe)
{
    HANDLE reader = nullptr, writer = nullptr;
    ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
    HANDLE self = nullptr;
    DuplicateHandle(
        GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE, DUPLICATE_SAME_ACCESS);
    reset_break_requests();
    // The handler knocks for a while only; here it knocks until the read has given up, so that
    // a read entered late on a busy machine is knocked on too.
    std::atomic<bool> returned{false};
    std::thread breaker([self, &returned] {
        Sleep(200);
        request_break(BreakRequest::interrupt);
        while (!returned) {
            CancelSynchronousIo(self);
            Sleep(10);
        }
    });
    char byte = 0;
    auto got = host_.read(reinterpret_cast<os::Handle>(reader), &byte, 1);
    returned = true;
    breaker.join();
    EXPECT_EQ(got.error, os::error::cut_short);
    reset_break_requests();
    CloseHandle(self);
    CloseHandle(reader);
    CloseHandle(writer);
}

}  // namespace
}  // namespace charweld
