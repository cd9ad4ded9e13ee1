// The access lists of the Windows host: a new file made its user's alone from its making on,
// a font's list read through its handle, and given to the file that takes its name.
#include <windows.h>

#include <aclapi.h>

#include <cstring>
#include <iterator>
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

}  // namespace charweld::os::windows
