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
using os::Look;
using os::no_handle;

class WindowsHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        wchar_t temporary[MAX_PATH];
        GetTempPathW(MAX_PATH, temporary);
        const std::string stem = os::windows::utf8_of(temporary) + "cw" +
            std::to_string(GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A test killed by its time limit leaves its folder behind, and wine hands out the same
        // process numbers again: the next free name is taken, never a folder that is there.
        for (int tries = 0;; ++tries) {
            directory_ = stem + "-" + std::to_string(tries);
            if (CreateDirectoryW(os::windows::wide_of(directory_).c_str(), nullptr))
                return;
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << directory_;
            ASSERT_LT(tries, 100) << "no free folder name for " << stem;
        }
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
        auto opened = host_.open(no_handle, full, Access::read_only);
        EXPECT_TRUE(opened.ok()) << full << ": " << opened.error;
        std::string bytes(4096, '\0');
        auto got = host_.read(opened.value, bytes.data(), bytes.size());
        static_cast<void>(host_.close(opened.value));
        bytes.resize(got.value);
        return bytes;
    }

    os::windows::WindowsFiles host_;
    std::string directory_;
    std::vector<std::string> made_;
};

// As a same-name mend does: the temporary file is made new and held in a directory held, its
// writer a second handle that is closed; another run cannot open it for writing by any way,
// finds it held, and cannot make it again, while the hold still flushes and renames it.
TEST_F(WindowsHostTest, ATemporaryFileIsMadeNewHeldAgainstOtherWritersAndStillRenamed)
{
    path("TEMP.#$%");
    path("font.fnt");
    auto here = host_.open_directory(no_handle, directory_);
    ASSERT_TRUE(here.ok()) << here.error;
    auto held = host_.create_private(here.value, "TEMP.#$%");
    ASSERT_TRUE(held.ok()) << held.error;
    auto writer = host_.duplicate(held.value);
    ASSERT_TRUE(writer.ok()) << writer.error;
    EXPECT_EQ(host_.create_private(here.value, "TEMP.#$%").error, os::error::exists);
    ASSERT_EQ(host_.write(writer.value, "mended", 6).value, 6U);
    ASSERT_TRUE(host_.close(writer.value).ok());

    auto second = host_.open(here.value, "TEMP.#$%", Access::write_only);
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(entry_of(host_.failure_for(second.error, os::Operation::open_destination)).number, 70);
    auto lock = host_.test_lock(here.value, "TEMP.#$%");
    ASSERT_TRUE(lock.ok()) << lock.error;
    EXPECT_TRUE(lock.value.held) << "another run's holds it";
    // Readers may look at it.
    EXPECT_EQ(content(directory_ + "\\TEMP.#$%"), "mended");

    EXPECT_TRUE(host_.sync(held.value).ok());
    EXPECT_EQ(host_.renameat(here.value, "TEMP.#$%", here.value, "font.fnt", os::Rename::exchange, held.value)
                  .error,
        os::error::unsupported);
    auto renamed = host_.renameat(
        here.value, "TEMP.#$%", here.value, "font.fnt", os::Rename::without_replacing, held.value);
    EXPECT_TRUE(renamed.ok()) << renamed.error;
    EXPECT_FALSE(host_.fstatat(here.value, "TEMP.#$%", Look::entry).ok());
    // Open to nobody else (under wine not even to a deletion by its name), it is removed through
    // the run's handle, by the name it has now.
    EXPECT_TRUE(host_.remove_open(held.value, here.value, "font.fnt").ok());
    EXPECT_TRUE(host_.close(held.value).ok());
    EXPECT_FALSE(host_.fstatat(here.value, "font.fnt", Look::entry).ok());
    // Nobody holds a leftover.
    file("leftover", "bytes");
    lock = host_.test_lock(here.value, "leftover");
    ASSERT_TRUE(lock.ok());
    EXPECT_FALSE(lock.value.held);
    EXPECT_EQ(lock.value.file.size, 5);
    static_cast<void>(host_.close(here.value));
}

TEST_F(WindowsHostTest, TheRenameNeverReplacesAFile)
{
    std::string from = file("from", "new"), to = file("to", "old");
    auto renamed = host_.renameat(no_handle, from, no_handle, to, os::Rename::without_replacing, no_handle);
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

    auto by_name = host_.fstatat(no_handle, a, Look::through_links);
    ASSERT_TRUE(by_name.ok());
    EXPECT_EQ(by_name.value.kind, os::FileKind::regular);
    for (const std::string& name : {upper, link}) {
        auto opened = host_.open(no_handle, name, Access::read_only);
        ASSERT_TRUE(opened.ok()) << name;
        auto info = host_.fstat(opened.value);
        static_cast<void>(host_.close(opened.value));
        EXPECT_EQ(info.value.id, by_name.value.id) << name;
    }
    EXPECT_NE(host_.fstatat(no_handle, other, Look::through_links).value.id, by_name.value.id);
    EXPECT_EQ(host_.fstatat(no_handle, directory_, Look::through_links).value.kind, os::FileKind::directory);
}

// The deletion of a same-name mend compares the file first: another file, or the same one
// changed since it was examined, is not deleted.
TEST_F(WindowsHostTest, OnlyTheFileReadIsDeletedAndOnlyWhileItIsUnchanged)
{
    std::string read = file("read.fnt", "read"), other = file("other.fnt", "other");
    auto like = host_.fstatat(no_handle, read, Look::entry).value;
    EXPECT_EQ(host_.remove(no_handle, other, like).error, os::error::not_expected);
    EXPECT_EQ(content(other), "other");

    auto changed = like;
    changed.modified += 1;
    EXPECT_EQ(host_.remove(no_handle, read, changed).error, os::error::not_expected);
    EXPECT_EQ(content(read), "read");
    EXPECT_TRUE(host_.remove(no_handle, read, like).ok());
    EXPECT_FALSE(host_.fstatat(no_handle, read, Look::entry).ok());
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
        auto made = host_.create(no_handle, name);
        ASSERT_TRUE(made.ok()) << made.error;
        std::string private_list = access_list(name);
        EXPECT_EQ(private_list.find(";;;WD)"), std::string::npos) << private_list;
        EXPECT_EQ(host_.create(no_handle, name).error, os::error::exists);

        auto origin = host_.open(no_handle, font, Access::read_only);
        ASSERT_TRUE(origin.ok());
        auto allowed = host_.permissions_of(origin.value, host_.fstat(origin.value).value);
        ASSERT_TRUE(allowed.ok()) << allowed.error;
        EXPECT_TRUE(host_.give_permissions(made.value, host_.fstat(made.value).value, allowed.value).ok())
            << wanted;
        static_cast<void>(host_.close(made.value));
        EXPECT_EQ(access_list(name), private_list) << wanted;
        DeleteFileW(os::windows::wide_of(name).c_str());

        std::string temporary = path("TEMP.#$%");
        auto mend = host_.create_private(no_handle, temporary);
        ASSERT_TRUE(mend.ok()) << mend.error;
        EXPECT_EQ(access_list(temporary), private_list);
        // What the font allows cannot be read: no copy is shown to allow what it allows.
        EXPECT_FALSE(host_.attributes_of(origin.value).ok()) << wanted;
        EXPECT_EQ(access_list(temporary), private_list) << wanted;
        static_cast<void>(host_.close(origin.value));
        EXPECT_TRUE(host_.remove_open(mend.value, no_handle, temporary).ok());
        static_cast<void>(host_.close(mend.value));
    }
}

// Where a same-name mend puts its mend: a short name's long form, in the directory held; a name
// that differs only in case, or names nothing, stays as it is.
TEST_F(WindowsHostTest, TheMendsPlaceIsTheFileItselfInItsDirectoryHeld)
{
    std::string font = file("longfilename.fnt", "font");
    wchar_t short_name[MAX_PATH];
    DWORD length = GetShortPathNameW(os::windows::wide_of(font).c_str(), short_name, MAX_PATH);
    ASSERT_GT(length, 0U);
    std::string typed = os::windows::utf8_of({short_name, length});
    ASSERT_NE(typed, font);
    std::string upper = "LONGFILENAME.FNT";
    const std::pair<std::string, std::string> names[] = {{typed, "longfilename.fnt"},
        {directory_ + "\\" + upper, upper}, {directory_ + "\\missing.fnt", "missing.fnt"}};
    for (const auto& [name, expected] : names) {
        auto place = host_.entry_of(no_handle, name);
        ASSERT_TRUE(place.ok()) << name << ": " << place.error;
        EXPECT_EQ(place.value.name, expected) << name;
        EXPECT_EQ(place.value.found, expected != "missing.fnt") << name;
        // The directory is held: nobody may remove it meanwhile (wine does not keep to that).
        auto there = host_.fstatat(place.value.directory, "longfilename.fnt", Look::entry);
        EXPECT_TRUE(there.ok()) << name;
        static_cast<void>(host_.close(place.value.directory));
    }
}

TEST_F(WindowsHostTest, ADestinationIsTruncatedToNothing)
{
    std::string name = file("cut", std::string(300, 'c'));
    auto opened = host_.open(no_handle, name, Access::write_only);
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(host_.truncate(opened.value).ok());
    EXPECT_EQ(host_.fstat(opened.value).value.size, 0);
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
    EXPECT_EQ(number(host_.open(no_handle, name, Access::read_only).error, os::Operation::open_source), 68);
    EXPECT_EQ(number(host_.create(no_handle, name).error, os::Operation::create_destination), 68);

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
    EXPECT_EQ(host_.fstat(handle).value.kind, os::FileKind::other);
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
    // The handler interrupts for a while only; here it goes on until the read has given up, so
    // that a read entered late on a busy machine is interrupted too.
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
    EXPECT_EQ(got.error, os::error::interrupted);
    reset_break_requests();
    CloseHandle(self);
    CloseHandle(reader);
    CloseHandle(writer);
}

}  // namespace
}  // namespace charweld
