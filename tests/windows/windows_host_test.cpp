// The Windows host on real files, in-process under wine: what the mend relies on it for.
#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <string>
#include <thread>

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

    // A file with these bytes, made through the host.
    std::string file(const std::string& name, const std::string& bytes)
    {
        std::string full = path(name);
        auto created = host_.create(full, Reach::ordinary);
        EXPECT_TRUE(created.ok()) << created.error;
        EXPECT_EQ(host_.write(created.value, bytes.data(), bytes.size()).value, bytes.size());
        EXPECT_TRUE(host_.close(created.value).ok());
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

// As a same-name mend does: the temporary file is opened, held, its handle closed; another run
// cannot open it for writing by any way, while the hold still flushes and renames it.
TEST_F(WindowsHostTest, AHeldTemporaryFileKeepsOtherWritersOutAndCanStillBeRenamed)
{
    std::string temporary = path("TEMP.#$%");
    std::string font = path("font.fnt");
    auto made = host_.create(temporary, Reach::plain_file);
    ASSERT_TRUE(made.ok()) << made.error;
    ASSERT_TRUE(host_.close(made.value).ok());
    auto opened = host_.open(temporary, Access::write_only, Reach::plain_file);
    ASSERT_TRUE(opened.ok()) << opened.error;
    ASSERT_EQ(host_.write(opened.value, "mended", 6).value, 6U);
    auto info = host_.examine(opened.value);
    ASSERT_TRUE(info.ok());
    auto held = host_.hold(opened.value, info.value.id, temporary);
    ASSERT_TRUE(held.ok()) << held.error;
    ASSERT_TRUE(host_.close(opened.value).ok());

    for (Reach reach : {Reach::plain_file, Reach::ordinary}) {
        auto second = host_.open(temporary, Access::write_only, reach);
        EXPECT_FALSE(second.ok());
        EXPECT_EQ(entry_of(host_.failure_for(second.error, os::Operation::open_destination)).number, 70);
        auto created = host_.create(temporary, reach);
        EXPECT_FALSE(created.ok());
    }
    // Readers may look at it.
    EXPECT_EQ(content(temporary), "mended");

    EXPECT_TRUE(host_.sync(held.value).ok());
    auto renamed = host_.rename_without_replacing(temporary, font);
    EXPECT_TRUE(renamed.ok()) << renamed.error;
    EXPECT_TRUE(host_.close(held.value).ok());
    EXPECT_EQ(content(font), "mended");
    EXPECT_FALSE(host_.examine_name(temporary).ok());
}

TEST_F(WindowsHostTest, AHoldIsRefusedWhenTheNameDesignatesAnotherFile)
{
    std::string a = file("a", "a"), b = file("b", "b");
    auto opened = host_.open(a, Access::write_only, Reach::plain_file);
    ASSERT_TRUE(opened.ok());
    auto info = host_.examine(opened.value);
    auto held = host_.hold(opened.value, info.value.id, b);
    EXPECT_EQ(held.error, os::error::busy);
    static_cast<void>(host_.close(opened.value));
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

// The deletion of a same-name mend compares the file first, and a leftover temporary file is
// made anew when it is empty, opened (to be refused) when it holds bytes.
TEST_F(WindowsHostTest, OnlyTheFileReadIsDeletedAndAnEmptyLeftoverIsMadeAnew)
{
    std::string read = file("read.fnt", "read"), other = file("other.fnt", "other");
    auto id = host_.examine_name(read).value.id;
    EXPECT_EQ(host_.remove(other, id).error, os::error::busy);
    EXPECT_EQ(content(other), "other");
    EXPECT_TRUE(host_.remove(read, id).ok());
    EXPECT_FALSE(host_.examine_name(read).ok());

    std::string empty = file("empty", "");
    auto opened = host_.open(empty, Access::write_only, Reach::plain_file);
    EXPECT_TRUE(!opened.ok() && host_.is_missing(opened.error)) << opened.error;
    EXPECT_FALSE(host_.examine_name(empty).ok()) << "the empty leftover is still there";
    auto made = host_.create(empty, Reach::plain_file);
    ASSERT_TRUE(made.ok()) << made.error;
    ASSERT_TRUE(host_.close(made.value).ok());
    auto reopened = host_.open(empty, Access::write_only, Reach::plain_file);
    ASSERT_TRUE(reopened.ok()) << "the file just made is not opened again: " << reopened.error;
    static_cast<void>(host_.close(reopened.value));
    EXPECT_EQ(host_.create(empty, Reach::plain_file).error, os::error::not_plain_file);

    std::string full = file("full", "bytes");
    auto kept = host_.open(full, Access::write_only, Reach::plain_file);
    ASSERT_TRUE(kept.ok()) << kept.error;
    EXPECT_EQ(host_.examine(kept.value).value.size, 5);
    static_cast<void>(host_.close(kept.value));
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

// The copy of a same-name mend takes the font's access list, narrower or wider than its own;
// through a handle that may not change the list, or for a file that is not the one read, the
// copy must not take the font's place.
TEST_F(WindowsHostTest, TheTemporaryFileTakesTheFontsAccessListOrIsRefused)
{
    std::string font = file("font.fnt", "font");
    std::string usual = access_list(font);
    ASSERT_NE(usual.find(";;;WD)"), std::string::npos)
        << "a new file is not open to everyone here: " << usual;
    // Everyone's entry taken out; everyone given all.
    std::size_t everyone = usual.rfind('(', usual.find(";;;WD)"));
    std::string narrow = "D:P" + usual.substr(2, everyone - 2) + usual.substr(usual.find(')', everyone) + 1);
    for (const std::string& wanted : {narrow, std::string("D:P(A;;FA;;;WD)")}) {
        ASSERT_TRUE(set_access_list(font, wanted)) << wanted;
        std::string kept = access_list(font);
        ASSERT_NE(kept, usual) << wanted;
        auto like = host_.examine_name(font).value;
        std::string temporary = path("TEMP.#$%");
        auto made = host_.create(temporary, Reach::plain_file);
        ASSERT_TRUE(made.ok()) << made.error;
        EXPECT_TRUE(host_.give_attributes(made.value, like, font)) << wanted;
        static_cast<void>(host_.close(made.value));
        EXPECT_EQ(access_list(temporary), kept) << wanted;
        DeleteFileW(os::windows::wide_of(temporary).c_str());
    }

    std::string copy = file("copy", "copy");
    std::string before = access_list(copy);
    auto like = host_.examine_name(font).value;
    auto unwritable = host_.open(copy, Access::write_only, Reach::ordinary);
    ASSERT_TRUE(unwritable.ok());
    EXPECT_FALSE(host_.give_attributes(unwritable.value, like, font));
    static_cast<void>(host_.close(unwritable.value));
    auto writable = host_.open(copy, Access::write_only, Reach::plain_file);
    ASSERT_TRUE(writable.ok());
    auto other = host_.examine_name(copy).value;
    EXPECT_FALSE(host_.give_attributes(writable.value, other, font)) << "a file that was not read";
    static_cast<void>(host_.close(writable.value));
    EXPECT_EQ(access_list(copy), before);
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
