#include "os/windows/windows_host.h"

#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/break_request.h"
#include "os/windows/errors.h"
#include "os/windows/handles.h"
#include "os/windows/text.h"
#include "os/windows/wine.h"

namespace charweld::os::windows {
namespace {

DWORD desired_access(Access access)
{
    return access == Access::write_only ? GENERIC_WRITE : GENERIC_READ;
}

// Ordinary files are shared as POSIX files are, so that the destination can be opened (and
// told to be the source) while the source is open under another name. A plain file (the
// temporary one of a same-name mend) may be read by others but never written or reopened for
// writing while the run has it: another run meets a sharing violation.
DWORD share_mode(Reach reach)
{
    return reach == Reach::plain_file ? FILE_SHARE_READ | FILE_SHARE_DELETE
                                      : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
}

// A plain file is also opened for deletion, and for its access list: a run that does not finish
// its mend removes it through its hold, and one that does gives it the font's access list.
DWORD plain_access(Reach reach)
{
    return reach == Reach::plain_file ? DELETE | READ_CONTROL | WRITE_DAC : 0;
}

DWORD reach_flags(Reach reach)
{
    return FILE_ATTRIBUTE_NORMAL | (reach == Reach::plain_file ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
}

// A name on a drive that does not exist is "not found" to CreateFileW; it is no such drive.
int opening_error(const std::wstring& path)
{
    int error = last_error();
    if ((error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) && path.size() >= 2 &&
        path[1] == L':') {
        wchar_t root[] = {path[0], L':', L'\\', L'\0'};
        if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR)
            return ERROR_INVALID_DRIVE;
    }
    return error;
}

// Ids that no disk file has, for pipes and devices: each handle is a file of its own.
constexpr std::uint64_t no_volume = ~std::uint64_t{0};

// The file's identity: the volume's serial number and the file's number on it. The 128-bit
// number of newer volumes is folded into 64 bits; where the newer query is missing, the older.
bool identify(HANDLE file, FileId& id)
{
    FILE_ID_INFO about{};
    if (GetFileInformationByHandleEx(file, FileIdInfo, &about, sizeof about)) {
        std::uint64_t low = 0, high = 0;
        std::memcpy(&low, about.FileId.Identifier, sizeof low);
        std::memcpy(&high, about.FileId.Identifier + sizeof low, sizeof high);
        id = {about.VolumeSerialNumber, low ^ high};
        return true;
    }
    BY_HANDLE_FILE_INFORMATION older{};
    if (!GetFileInformationByHandle(file, &older))
        return false;
    id = {older.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(older.nFileIndexHigh) << 32) | older.nFileIndexLow};
    return true;
}

Result<FileInfo> info_of(HANDLE file)
{
    FileInfo info;
    DWORD type = GetFileType(file);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR)
        return {{}, last_error()};
    if (type != FILE_TYPE_DISK) {
        info.kind = type == FILE_TYPE_CHAR ? FileKind::device : FileKind::other;
        info.id = {no_volume, static_cast<std::uint64_t>(as_handle(file))};
        return {info, 0};
    }
    FILE_STANDARD_INFO standard_info{};
    FILE_BASIC_INFO basic{};
    if (!identify(file, info.id) ||
        !GetFileInformationByHandleEx(file, FileStandardInfo, &standard_info, sizeof standard_info) ||
        !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
        return {{}, last_error()};
    info.kind = standard_info.Directory ? FileKind::directory : FileKind::regular;
    info.size = standard_info.EndOfFile.QuadPart;
    info.links = standard_info.NumberOfLinks;
    info.permissions = basic.FileAttributes;
    info.modified = basic.LastWriteTime.QuadPart;
    info.changed = basic.ChangeTime.QuadPart;
    return {info, 0};
}

// The deletion that frees the name at once (Windows 10 1607 on), by its numbers, which older
// headers lack.
constexpr DWORD supports_immediate_delete = 0x00000400;  // FILE_SUPPORTS_POSIX_UNLINK_RENAME
constexpr auto disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD delete_now = 0x00000001 | 0x00000002;  // delete, with POSIX semantics
struct DispositionEx {
    DWORD flags;
};

bool is_disk_file(HANDLE file)
{
    return GetFileType(file) == FILE_TYPE_DISK;
}

// A file on a disk that is no directory and no reparse point (a link, a junction).
bool is_plain_file(HANDLE file)
{
    FILE_BASIC_INFO basic{};
    return is_disk_file(file) && GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

// Repeats a call that a break cancelled; once a break request has arrived, a call on a file
// that is not on a disk gives up instead, since it may wait for ever.
template <typename Call> auto until_break(HANDLE file, Call call)
{
    for (;;) {
        auto result = call();
        if (result.ok() || result.error != ERROR_OPERATION_ABORTED)
            return result;
        if (any_break_requested() && !is_disk_file(file))
            return decltype(result){{}, error::cut_short};
    }
}

struct LocalMemory {
    HLOCAL memory = nullptr;
    LocalMemory() = default;
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() { LocalFree(memory); }
};

// The read-only and hidden attributes a mend keeps of its font.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;

// The read-only and hidden attributes as in `wanted`, the rest as they are.
bool give_plain_attributes(HANDLE file, DWORD wanted)
{
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
        return false;
    DWORD attributes = (basic.FileAttributes & ~kept_attributes) | (wanted & kept_attributes);
    if (attributes == 0)
        attributes = FILE_ATTRIBUTE_NORMAL;
    basic.FileAttributes = attributes;
    basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;  // 0: left as they are
    basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
    return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

// A security descriptor whose access list lets the run's own user alone at the file, protected
// from the inheritable entries of its directory. Where lists are permission bits, the list is
// empty (mode 0000): the group would get the owner's rights from any entry of the owner.
class OwnerAlone {
public:
    OwnerAlone()
    {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        bool told = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        CloseHandle(token);
        if (!told)
            return;
        PSID owner = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        list_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(owner));
        auto* list = reinterpret_cast<PACL>(list_.data());
        made_ = InitializeAcl(list, static_cast<DWORD>(list_.size()), ACL_REVISION) &&
            (access_lists_are_permission_bits() ||
                AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, owner)) &&
            InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorOwner(&descriptor_, owner, FALSE) &&
            SetSecurityDescriptorDacl(&descriptor_, TRUE, list, FALSE) &&
            SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    }

    [[nodiscard]] SECURITY_DESCRIPTOR* descriptor() { return made_ ? &descriptor_ : nullptr; }

private:
    std::vector<char> user_;
    std::vector<char> list_;
    SECURITY_DESCRIPTOR descriptor_{};
    bool made_ = false;
};

// Makes a new file (CREATE_NEW) that nobody but the run's user may open, from its making on,
// whatever its directory would pass on: both the destination the run creates and TEMP.#$%.
// Under wine the empty list makes it mode 0000, which not even its owner may open again by its
// name (wine opens a file by its name through the Linux permissions). Clearing its read-only
// attribute then gives the owner alone reading and writing: wine adds the owner's read and write
// bits, less the umask, and a write bit of the group or others only where they may read, which
// neither may. No moment lets anyone else open it.
HANDLE create_new_private(const std::wstring& name, DWORD access, DWORD sharing, DWORD flags)
{
    OwnerAlone security;
    if (security.descriptor() == nullptr)
        return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.descriptor(), FALSE};
    HANDLE file = CreateFileW(name.c_str(), access, sharing, &attributes, CREATE_NEW, flags, nullptr);
    // Where wine refuses, the file stays open to nobody: its reopening by name says so.
    if (file != INVALID_HANDLE_VALUE && access_lists_are_permission_bits())
        static_cast<void>(give_plain_attributes(file, 0));
    return file;
}

// The entries a list inherited from its directory become its own, so that the list stays as it
// is wherever the file goes, whatever its new directory would pass on.
bool make_entries_own(PACL list)
{
    for (DWORD i = 0; i < list->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(list, i, &entry))
            return false;
        static_cast<ACE_HEADER*>(entry)->AceFlags &= static_cast<BYTE>(~INHERITED_ACE);
    }
    return true;
}

// False where the volume keeps none (FAT), or cannot tell.
bool keeps_access_lists(HANDLE file)
{
    DWORD features = 0;
    return GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &features, nullptr, 0) &&
        (features & FILE_PERSISTENT_ACLS) != 0;
}

// A descriptor of the owner, group and access list given, the list protected: set through a
// handle, it is taken as it is, and no inheritance is worked out again.
bool protected_descriptor(SECURITY_DESCRIPTOR& given, PSID owner, PSID group, PACL list)
{
    return InitializeSecurityDescriptor(&given, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorOwner(&given, owner, FALSE) &&
        SetSecurityDescriptorGroup(&given, group, FALSE) &&
        SetSecurityDescriptorDacl(&given, TRUE, list, FALSE) &&
        SetSecurityDescriptorControl(&given, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

}  // namespace

// ---- files ----

Result<Handle> WindowsHost::open(const std::string& path, Access access, Reach reach)
{
    std::wstring name = wide_of(path);
    HANDLE file = CreateFileW(name.c_str(), desired_access(access) | plain_access(reach), share_mode(reach),
        nullptr, OPEN_EXISTING, reach_flags(reach), nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {no_handle, opening_error(name)};
    if (reach == Reach::plain_file && !is_plain_file(file)) {
        CloseHandle(file);
        return {no_handle, error::not_plain_file};
    }
    return {as_handle(file), 0};
}

Result<Handle> WindowsHost::create(const std::string& path, Reach reach)
{
    std::wstring name = wide_of(path);
    // A file is always a new one: whatever stands under its name (a link, a file made since it
    // was found missing) is refused. It is the user's alone until it is whole.
    HANDLE file =
        create_new_private(name, GENERIC_WRITE | plain_access(reach), share_mode(reach), reach_flags(reach));
    if (file == INVALID_HANDLE_VALUE) {
        int error = opening_error(name);
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
            return {no_handle, reach == Reach::plain_file ? error::not_plain_file : error::exists};
        return {no_handle, error};
    }
    return {as_handle(file), 0};
}

// A serial device waits for its bytes for ever, and a break does not cancel that wait on
// every host: it is read in waits of a tenth of a second, between which the break is looked at.
bool WindowsHost::is_serial(Handle handle)
{
    if (handle == serial_probed_)
        return serial_;
    serial_probed_ = handle;
    HANDLE file = handle_of(handle);
    COMMTIMEOUTS waits{};
    serial_ = GetFileType(file) == FILE_TYPE_CHAR && GetCommTimeouts(file, &waits);
    if (serial_) {
        // Whatever has arrived, or after 100 ms nothing.
        waits.ReadIntervalTimeout = MAXDWORD;
        waits.ReadTotalTimeoutMultiplier = MAXDWORD;
        waits.ReadTotalTimeoutConstant = 100;
        serial_ = SetCommTimeouts(file, &waits) != 0;
    }
    return serial_;
}

Result<std::size_t> WindowsHost::read(Handle file, char* into, std::size_t count)
{
    HANDLE h = handle_of(file);
    auto wanted = static_cast<DWORD>(std::min<std::size_t>(count, std::size_t{1} << 30));
    if (is_serial(file)) {
        // A device has no end: nothing within a wait only means that nothing came yet.
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(h, into, wanted, &got, nullptr) && GetLastError() != ERROR_OPERATION_ABORTED)
                return {0, last_error()};
            if (got > 0)
                return {got, 0};
            if (any_break_requested())
                return {0, error::cut_short};
        }
    }
    return until_break(h, [&]() -> Result<std::size_t> {
        DWORD got = 0;
        if (ReadFile(h, into, wanted, &got, nullptr))
            return {got, 0};
        int error = last_error();
        // The writer of a pipe has closed it: its end.
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
            return {0, 0};
        return {0, error};
    });
}

Result<std::size_t> WindowsHost::write(Handle file, const char* bytes, std::size_t count)
{
    HANDLE h = handle_of(file);
    auto wanted = static_cast<DWORD>(std::min<std::size_t>(count, std::size_t{1} << 30));
    return until_break(h, [&]() -> Result<std::size_t> {
        DWORD put = 0;
        if (WriteFile(h, bytes, wanted, &put, nullptr))
            return {put, 0};
        return {0, last_error()};
    });
}

Result<int> WindowsHost::cut(Handle file)
{
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end))
        return {0, last_error()};
    return {0, 0};
}

// Windows has no copy between two open handles at their positions: the mend reads and writes.
Result<std::size_t> WindowsHost::copy(Handle, Handle, std::size_t)
{
    return {0, error::unsupported};
}

// Nothing is set aside: no measurement here says that it would pay, and room left unused
// would have to be given back on every way out.
Result<int> WindowsHost::reserve(Handle, std::int64_t)
{
    return {0, error::unsupported};
}

Result<int> WindowsHost::sync(Handle file)
{
    if (!FlushFileBuffers(handle_of(file)))
        return {0, last_error()};
    return {0, 0};
}

Result<int> WindowsHost::close(Handle file)
{
    if (file == serial_probed_)
        serial_probed_ = no_handle;
    if (!CloseHandle(handle_of(file)))
        return {0, last_error()};
    return {0, 0};
}

Result<FileInfo> WindowsHost::examine(Handle file)
{
    return info_of(handle_of(file));
}

Result<FileInfo> WindowsHost::examine_name(const std::string& path)
{
    // No access to the content: no sharing of another opening stands in the way.
    std::wstring name = wide_of(path);
    HANDLE file = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {{}, opening_error(name)};
    auto info = info_of(file);
    CloseHandle(file);
    return info;
}

Result<FileInfo> WindowsHost::examine_output()
{
    HANDLE output = standard(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE)
        return {{}, ERROR_INVALID_HANDLE};
    return info_of(output);
}

// One volume may show several serial numbers: under wine each drive letter gives its own,
// and a file handed in from outside the drives has none (0). So where the serials differ, or
// one is 0, the file's number must agree together with its size and its last write: a false
// refusal costs less than a lost font, and an equal number alone (two mounts) is no proof.
bool WindowsHost::is_same_file(const FileInfo& a, const FileInfo& b) const
{
    if (a.id.volume == no_volume || b.id.volume == no_volume)
        return a.id == b.id;
    if (a.id.index != b.id.index)
        return false;
    if (a.id.volume == b.id.volume && a.id.volume != 0)
        return true;
    return a.kind == b.kind && a.size == b.size && a.modified == b.modified;
}

// Windows grants by access lists, not by owner: a file the run could open is the user's.
bool WindowsHost::belongs_to_user(const FileInfo&)
{
    return true;
}

// The access list in force on the file, its inherited entries made its own. None (an empty
// list of bytes) where the volume keeps no lists, or the file has none at all (every access),
// and under wine, where no list given can be shown to allow no more than the file's: a file
// made from it then stays private.
Result<Permissions> WindowsHost::permissions_of(Handle file, const FileInfo&)
{
    HANDLE origin = handle_of(file);
    if (access_lists_are_permission_bits() || !keeps_access_lists(origin))
        return {{}, 0};
    PACL list = nullptr;
    LocalMemory descriptor;
    DWORD error = GetSecurityInfo(origin, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
        nullptr, &descriptor.memory);
    if (error != ERROR_SUCCESS)
        return {{}, static_cast<int>(error)};
    Permissions permissions;
    if (list != nullptr) {
        permissions.access_list.assign(reinterpret_cast<const char*>(list), list->AclSize);
        if (!make_entries_own(reinterpret_cast<PACL>(permissions.access_list.data())))
            return {{}, ERROR_INVALID_ACL};
    }
    return {permissions, 0};
}

Result<int> WindowsHost::give_permissions(Handle file, const FileInfo&, const Permissions& origin)
{
    HANDLE made = handle_of(file);
    if (origin.access_list.empty() || !keeps_access_lists(made))
        return {0, 0};
    std::string list = origin.access_list;
    SECURITY_DESCRIPTOR given{};
    if (!protected_descriptor(given, nullptr, nullptr, reinterpret_cast<PACL>(list.data())))
        return {0, last_error()};
    // The file was opened for its bytes alone; the user it was made for may change its list.
    HANDLE listing = ReOpenFile(made, WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (listing == INVALID_HANDLE_VALUE)
        return {0, last_error()};
    bool set = SetKernelObjectSecurity(listing, DACL_SECURITY_INFORMATION, &given) != 0;
    int error = set ? 0 : last_error();
    CloseHandle(listing);
    return {0, error};
}

namespace {

// The file's list may keep the run from renaming it: it is opened by its name for that, as the
// rename opens it (the directory's right to delete its entries counts there too).
bool can_still_be_renamed(HANDLE file)
{
    wchar_t name[MAX_PATH * 2];
    DWORD length = GetFinalPathNameByHandleW(file, name, static_cast<DWORD>(std::size(name)), 0);
    if (length == 0 || length >= std::size(name))
        return false;
    HANDLE renaming = CreateFileW(name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (renaming == INVALID_HANDLE_VALUE)
        return false;
    FileId named{}, held{};
    bool same = identify(renaming, named) && identify(file, held) && named == held;
    CloseHandle(renaming);
    return same;
}

// The font's access list, owner and group go to `file`. The list is the one the font has in
// force, its own entries and those it inherited from its directory, all made the file's own
// and protected: the file lies in the current directory, whose inheritable entries must not
// widen it, and keeps the list where it is renamed. The owner and group follow where the run
// may set them. False where the font's list cannot be read, the file's cannot be set, or the
// file could then not be renamed.
bool give_access_list(HANDLE file, HANDLE font)
{
    DWORD features = 0;
    if (!GetVolumeInformationByHandleW(font, nullptr, 0, nullptr, nullptr, &features, nullptr, 0))
        return false;
    if ((features & FILE_PERSISTENT_ACLS) == 0)
        return true;  // no volume of access lists (FAT): nothing to keep
    PSID owner = nullptr, group = nullptr;
    PACL list = nullptr;
    LocalMemory descriptor;
    constexpr SECURITY_INFORMATION wanted =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if (GetSecurityInfo(font, SE_FILE_OBJECT, wanted, &owner, &group, &list, nullptr, &descriptor.memory) !=
        ERROR_SUCCESS)
        return false;
    // Inherited entries are copied as the file's own; a list that is not there (every access)
    // stays so.
    LocalMemory own;
    if (list != nullptr) {
        own.memory = LocalAlloc(LMEM_FIXED, list->AclSize);
        if (own.memory == nullptr)
            return false;
        std::memcpy(own.memory, list, list->AclSize);
        list = static_cast<PACL>(own.memory);
        if (!make_entries_own(list))
            return false;
    }
    SECURITY_DESCRIPTOR given{};
    if (!protected_descriptor(given, owner, group, list))
        return false;
    HANDLE owning = ReOpenFile(file, WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (owning != INVALID_HANDLE_VALUE) {
        // Each on its own: a run that may not give the file away may still set its group.
        SetKernelObjectSecurity(owning, OWNER_SECURITY_INFORMATION, &given);
        SetKernelObjectSecurity(owning, GROUP_SECURITY_INFORMATION, &given);
        CloseHandle(owning);
    }
    if (!SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, &given))
        return false;
    return can_still_be_renamed(file);
}

}  // namespace

// The copy keeps the font's read-only and hidden attributes and its access list, read through
// the handle of the file that was read.
bool WindowsHost::give_attributes(Handle file, Handle like)
{
    if (access_lists_are_permission_bits())
        return false;
    auto font = info_of(handle_of(like));
    return font.ok() && give_access_list(handle_of(file), handle_of(like)) &&
        give_plain_attributes(handle_of(file), font.value.permissions);
}

namespace {

// An existing file under the name a new one was to take: another run holds it for writing (its
// sharing refuses a reader who does not share writing), or has only just made it (it is empty);
// anything else is taken.
int taken_by(const std::wstring& name)
{
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? error::busy : error::taken;
    auto info = is_plain_file(file) ? info_of(file) : Result<FileInfo>{{}, ERROR_ACCESS_DENIED};
    CloseHandle(file);
    return info.ok() && info.value.size == 0 ? error::busy : error::taken;
}

}  // namespace

// Always a new file (CREATE_NEW), so that a link under its name (which wine shows as the file
// it points to) is never followed. Others may read it but not write it while the run has it:
// another run meets a sharing violation. It is opened for deletion and for its access list too:
// a run that does not finish its mend removes it through its hold, and one that does gives it
// the font's access list.
Result<Handle> WindowsHost::create_private(const std::string& path)
{
    std::wstring name = wide_of(path);
    HANDLE file = create_new_private(name, GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
        FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) {
        int error = opening_error(name);
        return {
            no_handle, error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? taken_by(name) : error};
    }
    return {as_handle(file), 0};
}

// The copy has the same opening, so the sharing stays in force when the other handle is closed,
// and either can still flush the file, give it attributes and let it be renamed.
Result<Handle> WindowsHost::duplicate(Handle file)
{
    HANDLE copy = nullptr;
    HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, handle_of(file), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return {no_handle, last_error()};
    return {as_handle(copy), 0};
}

// ---- names ----

const NameRules& WindowsHost::name_rules() const
{
    static constexpr NameRules rules{
        .drive_letters = true, .separators = "\\/", .case_blind = true, .network_names = true};
    return rules;
}

Result<std::string> WindowsHost::current_directory(char drive)
{
    wchar_t directory[MAX_PATH * 2];
    DWORD length = 0;
    if (drive == '\0') {
        length = GetCurrentDirectoryW(static_cast<DWORD>(std::size(directory)), directory);
    } else {
        wchar_t root[] = {static_cast<wchar_t>(drive), L':', L'\\', L'\0'};
        if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR)
            return {{}, ERROR_INVALID_DRIVE};
        // "X:" alone is that drive's current directory.
        root[2] = L'\0';
        length = GetFullPathNameW(root, static_cast<DWORD>(std::size(directory)), directory, nullptr);
    }
    if (length == 0)
        return {{}, last_error()};
    if (length >= std::size(directory))
        return {{}, ERROR_FILENAME_EXCED_RANGE};
    return {utf8_of({directory, length}), 0};
}

namespace {

// Another entry of the name's directory answers to the name too, as the file system compares
// names: two names that differ in case alone in a Linux directory (under wine, or on a share
// of one), or two Linux names that wine shows alike. Once the file is deleted, the name is
// not free: it designates that other entry, and the mend could not be renamed there. Where the
// directory cannot be listed, nobody can tell: taken as so.
bool another_answers_to(const std::wstring& name)
{
    std::size_t last = name.find_last_of(L"\\/");
    std::wstring own = last == std::wstring::npos ? name : name.substr(last + 1);
    if (own.empty())
        return true;
    // A name without a wildcard is looked up alone; with its last character one, the names
    // that differ there are listed too, those that differ in case among them.
    std::wstring pattern = name;
    pattern.back() = L'?';
    WIN32_FIND_DATAW found{};
    HANDLE search =
        FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return true;
    int answering = 0;
    do {
        if (CompareStringOrdinal(found.cFileName, -1, own.c_str(), -1, TRUE) == CSTR_EQUAL)
            ++answering;
    } while (answering < 2 && FindNextFileW(search, &found));
    FindClose(search);
    return answering != 1;
}

}  // namespace

// The name's file is opened for deletion, compared and deleted through that handle. Alone with
// it, the run deletes it at once; where another program has it open, only a volume that
// deletes at once (POSIX semantics) frees the name now: anywhere else the deletion would stay
// pending, the font vanishing later, and nothing is deleted. Nor is it where another entry
// answers to the name, which the deletion would not free.
Result<int> WindowsHost::remove(const std::string& path, const FileInfo& like)
{
    std::wstring name = wide_of(path);
    constexpr DWORD access = DELETE | FILE_READ_ATTRIBUTES;
    constexpr DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
    HANDLE file = CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    bool alone = file != INVALID_HANDLE_VALUE;
    if (!alone && GetLastError() == ERROR_SHARING_VIOLATION)
        file = CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {0, opening_error(name)};
    // The same file, unchanged since it was read: a volume of the network may keep a file's
    // number when another takes its place.
    auto named = info_of(file);
    if (!named.ok() || !is_same_file(named.value, like) || named.value.size != like.size ||
        named.value.modified != like.modified || named.value.changed != like.changed ||
        another_answers_to(name)) {
        CloseHandle(file);
        return {0, error::busy};
    }
    bool deleted = false;
    if (alone) {
        FILE_DISPOSITION_INFO disposition{TRUE};
        deleted =
            SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
    } else {
        DWORD features = 0;
        if (GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &features, nullptr, 0) &&
            (features & supports_immediate_delete) != 0) {
            DispositionEx disposition{delete_now};
            deleted =
                SetFileInformationByHandle(file, disposition_info_ex, &disposition, sizeof disposition) != 0;
        } else {
            SetLastError(ERROR_SHARING_VIOLATION);
        }
    }
    int error = deleted ? 0 : last_error();
    CloseHandle(file);
    return {0, error};
}

Result<int> WindowsHost::remove_open(Handle file, const std::string& path)
{
    auto held = info_of(handle_of(file));
    if (!held.ok())
        return {0, held.error};
    // A read-only file is not deleted: the run's own (a mend that took its font's attribute)
    // loses the attribute first.
    if (!give_plain_attributes(handle_of(file), 0))
        return {0, last_error()};
    // Deleted through a handle of its name as it is now, shared with the run's: wine deletes a
    // file through a handle by the name that handle was opened by, which a rename took away.
    // Wine also tells a handle's volume serial 0 once its file was renamed, so the numbers are
    // compared as for any two files whose serials cannot be trusted.
    std::wstring name = wide_of(path);
    HANDLE named = CreateFileW(name.c_str(), DELETE | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return {0, opening_error(name)};
    auto now = info_of(named);
    FILE_DISPOSITION_INFO disposition{TRUE};
    int error = 0;
    if (!now.ok() || !is_same_file(now.value, held.value))
        error = error::busy;
    else if (!SetFileInformationByHandle(named, FileDispositionInfo, &disposition, sizeof disposition))
        error = last_error();
    CloseHandle(named);
    return {0, error};
}

// The file the name designates, by the name it has itself: a short (8.3) name in its long form,
// a link (a Linux symbolic link under wine too) resolved to the file it leads to, so that the
// mend replaces that file and the link stays. Where only the case differs the name stays as
// typed.
std::string WindowsHost::replaced_name(const std::string& path)
{
    std::wstring name = wide_of(path);
    HANDLE file = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return path;
    wchar_t final_name[MAX_PATH * 2];
    DWORD length = GetFinalPathNameByHandleW(
        file, final_name, static_cast<DWORD>(std::size(final_name)), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(file);
    if (length == 0 || length >= std::size(final_name))
        return path;
    // The name as the program writes it: without the prefix of the long form.
    std::wstring resolved(final_name, length);
    if (resolved.starts_with(L"\\\\?\\UNC\\"))
        resolved = L"\\\\" + resolved.substr(8);
    else if (resolved.starts_with(L"\\\\?\\"))
        resolved = resolved.substr(4);
    if (CompareStringOrdinal(resolved.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL)
        return path;
    return utf8_of(resolved);
}

// Without MOVEFILE_REPLACE_EXISTING an existing name is refused, and without
// MOVEFILE_COPY_ALLOWED another volume is too: the file keeps its old name.
Result<int> WindowsHost::rename_without_replacing(const std::string& from, const std::string& to)
{
    if (!MoveFileExW(wide_of(from).c_str(), wide_of(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return {0, last_error()};
    return {0, 0};
}

// ---- errors ----

Failure WindowsHost::failure_for(int error, Operation operation) const
{
    return failure_for_windows_error(error, operation);
}

bool WindowsHost::is_missing(int error) const
{
    return error == ERROR_FILE_NOT_FOUND;
}

// ---- the command line ----

// Windows keeps the command line as one text: the program's name is skipped, argv unused.
CommandLine WindowsHost::command_line(int, const char* const*)
{
    std::string tail = command_tail_of(GetCommandLineW());
    return {tail, {}, arguments_of(tail)};
}

}  // namespace charweld::os::windows

namespace charweld::os {

Host& this_host()
{
    static windows::WindowsHost host;
    return host;
}

}  // namespace charweld::os
