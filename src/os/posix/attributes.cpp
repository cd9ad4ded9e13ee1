// What a file allows, on POSIX: its owner, group and permission bits, and its extended
// attributes, the access list among them, read and given through descriptors. A new
// destination gets its source's permissions and access list, never more; the mend of a
// same-name run gets everything its font has.
#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/posix/descriptors.h"
#include "os/posix/posix_host.h"
#include "os/posix/retrying.h"

namespace charweld::os::posix {
namespace {

constexpr std::string_view access_list = "system.posix_acl_access";

// An access list as the kernel hands it over: a 4-byte version, then entries of a 2-byte tag, a
// 2-byte permission and a 4-byte id, little-endian.
constexpr std::size_t acl_header_size = 4;
constexpr std::size_t acl_entry_size = 8;
constexpr unsigned acl_owning_group = 0x04;
constexpr unsigned acl_mask = 0x10;

// The permission of each entry of the tag: its three bits.
template <typename Each> void for_entries_of(std::string& list, unsigned tag, Each each)
{
    for (std::size_t at = acl_header_size; at + acl_entry_size <= list.size(); at += acl_entry_size)
        if (static_cast<unsigned char>(list[at]) == tag && list[at + 1] == '\0')
            each(list[at + 2]);
}

// The owning group's entry loses its rights: the file's group is not the origin's.
void drop_owning_group(std::string& list)
{
    for_entries_of(list, acl_owning_group, [](char& permission) { permission = '\0'; });
}

// What the owning group may do, as the list's mask allows it.
mode_t owning_group_bits(std::string list)
{
    unsigned allowed = 07;
    unsigned group = 0;
    for_entries_of(
        list, acl_owning_group, [&](char& permission) { group = static_cast<unsigned char>(permission); });
    for_entries_of(
        list, acl_mask, [&](char& permission) { allowed = static_cast<unsigned char>(permission); });
    return static_cast<mode_t>((group & allowed & 07) << 3);
}

// The names of a list of attributes, each ended by a zero byte.
std::vector<std::string> names_in(const std::string& list)
{
    std::vector<std::string> names;
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = list.find('\0', at);
        if (end == std::string::npos)
            end = list.size();
        if (end > at)
            names.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// The security modules' attributes are theirs to set: copied where the run may, never removed,
// and no part of what a file allows its users.
bool is_optional(std::string_view name)
{
    return name.starts_with("security.");
}

// A group that is not the origin's is to the origin only some of its others: it gets no more
// than both the group and the others had.
mode_t within_others(mode_t bits)
{
    return static_cast<mode_t>(bits & (~mode_t{S_IRWXG} | ((bits & S_IRWXO) << 3)));
}

}  // namespace

// Only where the file lists one: a file system that refuses to remove what is not there (EIO
// on some FUSE mounts) must not make every new file fail.
Result<int> PosixFiles::drop_inherited_access_list(int fd)
{
    auto present = retrying([&] { return system_.list_attributes(fd); });
    if (!present.ok())
        return {0, 0};  // no attributes shown, or none in this build: nothing came with the file
    auto names = names_in(present.value);
    if (std::find(names.begin(), names.end(), access_list) == names.end())
        return {0, 0};
    auto removed = retrying([&] { return system_.remove_attribute(fd, access_list.data()); });
    if (!removed.ok() && removed.error == ENODATA)
        return {0, 0};
    return removed;
}

// The bits its stat told, and the access list, where the file has one.
Result<Permissions> PosixFiles::permissions_of(Handle file, const FileInfo& info)
{
    Permissions permissions;
    permissions.bits = info.permissions & 0777;
    permissions.group = info.group;
    auto list = retrying([&] { return system_.get_attribute(descriptor(file), access_list.data()); });
    if (list.ok())
        permissions.access_list = std::move(list.value);
    return {permissions, 0};
}

// As cp gives a new file its source's permissions: less the umask, and without the set-user,
// set-group and sticky bits; with the source's access list, whose mask and other entries the
// bits then narrow, and whose owning group's entry loses its rights where the file's group is
// not the source's. A file system that holds no access list gets the bits its entries allow the
// owning group, not those of its mask, which stand for the named users too.
Result<int> PosixFiles::give_permissions(Handle file, const FileInfo& info, const Permissions& origin)
{
    int fd = descriptor(file);
    mode_t mask = system_.umask(0);
    system_.umask(mask);
    auto bits = static_cast<mode_t>(origin.bits & 0777 & ~mask);
    bool group_kept = info.group == origin.group;
    bool listed = !origin.access_list.empty() && give_access_list(fd, origin.access_list, group_kept);
    if (!origin.access_list.empty() && !listed)
        bits =
            static_cast<mode_t>((bits & ~mode_t{S_IRWXG}) | (owning_group_bits(origin.access_list) & bits));
    // With the list, the file's group has its own entry, taken away, and the group bits stand
    // for the list's mask.
    if (!group_kept && !listed)
        bits = within_others(bits);
    return retrying([&] { return system_.fchmod(fd, bits); });
}

bool PosixFiles::give_access_list(int fd, std::string list, bool group_kept)
{
    if (!group_kept)
        drop_owning_group(list);
    return retrying([&] { return system_.set_attribute(fd, access_list.data(), list); }).ok();
}

// A build without the attribute calls reads none (ENOSYS). A file system that shows none
// (ENOTSUP) may hide an access list that keeps someone out of the file: what it allows cannot
// be read whole.
Result<Attributes> PosixFiles::attributes_of(Handle file)
{
    int fd = descriptor(file);
    auto status = retrying([&] { return system_.fstat(fd); });
    if (!status.ok())
        return {{}, status.error};
    Attributes attributes;
    attributes.owner = status.value.st_uid;
    attributes.group = status.value.st_gid;
    attributes.mode = status.value.st_mode & 07777;
    auto listed = retrying([&] { return system_.list_attributes(fd); });
    if (!listed.ok())
        return {attributes, listed.error == ENOSYS ? 0 : listed.error};
    for (const std::string& name : names_in(listed.value)) {
        if (is_optional(name))
            continue;
        auto value = retrying([&] { return system_.get_attribute(fd, name.c_str()); });
        if (!value.ok() && value.error == ENODATA)
            continue;  // gone since the list was made
        if (!value.ok())
            return {{}, value.error};
        attributes.extended.emplace_back(name, std::move(value.value));
    }
    std::sort(attributes.extended.begin(), attributes.extended.end());
    return {attributes, 0};
}

// The owner and group first, since a change of owner clears the set-user and set-group bits
// that the permissions then put back. The attributes the file has and `wanted` has not go
// before the permissions, so that none of them is woken by them; the wanted ones come after,
// so that the mask of the access list is the one wanted. A refusal leaves the file narrower
// than wanted, never wider, and shows in what it then allows.
void PosixFiles::give_attributes(Handle file, const Attributes& wanted)
{
    int fd = descriptor(file);
    auto owner = static_cast<uid_t>(wanted.owner);
    auto group = static_cast<gid_t>(wanted.group);
    auto now = retrying([&] { return system_.fstat(fd); });
    if (!now.ok())
        return;
    // Only root may give a file away, and only a member may give it a group.
    if (now.value.st_uid != owner || now.value.st_gid != group) {
        if (!retrying([&] { return system_.fchown(fd, owner, group); }).ok())
            static_cast<void>(retrying([&] { return system_.fchown(fd, static_cast<uid_t>(-1), group); }));
        now = retrying([&] { return system_.fstat(fd); });
    }
    if (!now.ok() || !remove_attributes_but(fd, wanted.extended))
        return;
    // A group that is not the wanted one gets none of its group rights, and an owner that is
    // not the wanted one none of its set-user bit.
    bool group_kept = now.value.st_gid == group;
    auto permissions = static_cast<mode_t>(wanted.mode & 07777);
    if (!group_kept)
        permissions &= static_cast<mode_t>(~(S_ISGID | S_IRWXG));
    if (now.value.st_uid != owner)
        permissions &= static_cast<mode_t>(~S_ISUID);
    if (!retrying([&] { return system_.fchmod(fd, permissions); }).ok())
        return;
    for (const auto& attribute : wanted.extended) {
        const std::string& name = attribute.first;
        std::string given = attribute.second;
        if (name == access_list && !group_kept)
            drop_owning_group(given);
        static_cast<void>(retrying([&] { return system_.set_attribute(fd, name.c_str(), given); }));
    }
}

// Those the file has and `kept` does not (an access list from its directory, say) are removed;
// one that is not there any more needs no removal.
bool PosixFiles::remove_attributes_but(int fd, const std::vector<std::pair<std::string, std::string>>& kept)
{
    auto present = retrying([&] { return system_.list_attributes(fd); });
    if (!present.ok())
        return present.error == ENOTSUP || present.error == ENOSYS;
    for (const std::string& name : names_in(present.value)) {
        bool wanted =
            std::any_of(kept.begin(), kept.end(), [&](const auto& each) { return each.first == name; });
        if (is_optional(name) || wanted)
            continue;
        auto removed = retrying([&] { return system_.remove_attribute(fd, name.c_str()); });
        if (!removed.ok() && removed.error != ENODATA)
            return false;
    }
    return true;
}

}  // namespace charweld::os::posix
