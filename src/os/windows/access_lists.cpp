// The access lists of the Windows host: a new file made its user's alone from its making on,
// a font's list read through its handle, and given to the file that takes its name.
#include <windows.h>

#include <aclapi.h>

#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "os/windows/files.h"
#include "os/windows/handles.h"
#include "os/windows/windows_host.h"
#include "os/windows/wine.h"

namespace charweld::os::windows {
namespace {

struct LocalMemory {
    HLOCAL memory = nullptr;
    LocalMemory() = default;
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() { LocalFree(memory); }
};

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

// An access list as bytes to compare: its revision, count and entries, each its own (not
// inherited), without the room its header may leave after them.
std::string entries_of(PACL list)
{
    std::string bytes;
    if (list == nullptr)
        return bytes;
    bytes.push_back(static_cast<char>(list->AclRevision));
    bytes.append(reinterpret_cast<const char*>(&list->AceCount), sizeof list->AceCount);
    for (DWORD i = 0; i < list->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(list, i, &entry))
            return {};
        auto* header = static_cast<ACE_HEADER*>(entry);
        std::string each(static_cast<const char*>(entry), header->AceSize);
        each[1] = static_cast<char>(header->AceFlags & ~INHERITED_ACE);
        bytes += each;
    }
    return bytes;
}

std::string sid_bytes(PSID sid)
{
    return sid == nullptr ? std::string() : std::string(static_cast<const char*>(sid), GetLengthSid(sid));
}

// The list whose entries are in `bytes`, as `entries_of` wrote them, for a descriptor.
std::vector<char> list_of(const std::string& bytes)
{
    std::vector<char> list(sizeof(ACL) + bytes.size());
    auto* made = reinterpret_cast<PACL>(list.data());
    if (bytes.size() < 1 + sizeof(WORD) ||
        !InitializeAcl(made, static_cast<DWORD>(list.size()), static_cast<BYTE>(bytes[0])))
        return {};
    for (std::size_t at = 1 + sizeof(WORD); at + sizeof(ACE_HEADER) <= bytes.size();) {
        ACE_HEADER header{};
        std::memcpy(&header, bytes.data() + at, sizeof header);
        if (header.AceSize == 0 || at + header.AceSize > bytes.size() ||
            !AddAce(made, made->AclRevision, MAXDWORD, const_cast<char*>(bytes.data() + at), header.AceSize))
            return {};
        at += header.AceSize;
    }
    return list;
}

const std::string* named(const Attributes& attributes, std::string_view name)
{
    for (const auto& [each, value] : attributes.extended)
        if (each == name)
            return &value;
    return nullptr;
}

}  // namespace

Result<Handle> create_new_private(const std::wstring& name, DWORD access, DWORD sharing, DWORD flags)
{
    OwnerAlone security;
    HANDLE file = INVALID_HANDLE_VALUE;
    if (security.descriptor() != nullptr) {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, security.descriptor(), FALSE};
        file = CreateFileW(name.c_str(), access, sharing, &attributes, CREATE_NEW, flags, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) {
        int error = opening_error(name);
        return {
            no_handle, error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? error::exists : error};
    }
    // Where wine refuses, the file stays open to nobody: its reopening by name says so.
    if (access_lists_are_permission_bits())
        static_cast<void>(give_plain_attributes(file, 0));
    return {as_handle(file), 0};
}

// The access list in force on the file, its inherited entries made its own. None (an empty
// list of bytes) where the volume keeps no lists, or the file has none at all (every access),
// and under wine, where no list given can be shown to allow no more than the file's: a file
// made from it then stays private.
Result<Permissions> WindowsFiles::permissions_of(Handle file, const FileInfo&)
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

Result<int> WindowsFiles::give_permissions(Handle file, const FileInfo&, const Permissions& origin)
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

// What the file allows: its owner, group and access list in force (its inherited entries as its
// own), and its read-only and hidden attributes. None where the volume keeps no lists (FAT).
// Under wine a list is the file's Linux permission bits, and no list given can be shown to
// allow no more than another file's: what a file allows cannot be read there.
Result<Attributes> WindowsFiles::attributes_of(Handle file)
{
    if (access_lists_are_permission_bits())
        return {{}, ERROR_NOT_SUPPORTED};
    HANDLE handle = handle_of(file);
    auto info = info_of(handle);
    if (!info.ok())
        return {{}, info.error};
    Attributes attributes;
    attributes.mode = info.value.permissions & kept_attributes;
    if (!keeps_access_lists(handle))
        return {attributes, 0};
    PSID owner = nullptr, group = nullptr;
    PACL list = nullptr;
    LocalMemory descriptor;
    constexpr SECURITY_INFORMATION wanted =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD error =
        GetSecurityInfo(handle, SE_FILE_OBJECT, wanted, &owner, &group, &list, nullptr, &descriptor.memory);
    if (error != ERROR_SUCCESS)
        return {{}, static_cast<int>(error)};
    // A list that is not there allows every access, and so shows itself.
    attributes.extended = {{"access list", list == nullptr ? std::string("every access") : entries_of(list)},
        {"group", sid_bytes(group)}, {"owner", sid_bytes(owner)}};
    return {attributes, 0};
}

// The list is the file's own and protected: the file lies in the current directory or the
// font's, whose inheritable entries must not widen it, and keeps the list where it is renamed.
// The owner and group follow where the run may set them. Where the file could not then be
// renamed, it keeps its owner's list alone: it is no longer like the font, which stays.
void WindowsFiles::give_attributes(Handle file, const Attributes& wanted)
{
    HANDLE handle = handle_of(file);
    const std::string* owner = named(wanted, "owner");
    const std::string* group = named(wanted, "group");
    const std::string* entries = named(wanted, "access list");
    if (owner != nullptr && group != nullptr && entries != nullptr) {
        std::string owner_sid = *owner, group_sid = *group;
        std::vector<char> list = *entries == "every access" ? std::vector<char>{} : list_of(*entries);
        SECURITY_DESCRIPTOR given{};
        if ((list.empty() && *entries != "every access") ||
            !protected_descriptor(given, owner_sid.data(), group_sid.data(),
                list.empty() ? nullptr : reinterpret_cast<PACL>(list.data())))
            return;
        HANDLE owning =
            ReOpenFile(handle, WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
        if (owning != INVALID_HANDLE_VALUE) {
            // Each on its own: a run that may not give the file away may still set its group.
            SetKernelObjectSecurity(owning, OWNER_SECURITY_INFORMATION, &given);
            SetKernelObjectSecurity(owning, GROUP_SECURITY_INFORMATION, &given);
            CloseHandle(owning);
        }
        if (!SetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION, &given))
            return;
        if (!can_still_be_renamed(handle)) {
            OwnerAlone alone;
            if (alone.descriptor() != nullptr)
                SetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION, alone.descriptor());
            return;
        }
    }
    static_cast<void>(give_plain_attributes(handle, wanted.mode));
}

}  // namespace charweld::os::windows
