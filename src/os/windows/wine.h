// What the Windows host does otherwise where it runs under wine.
#pragma once

namespace charweld::os::windows {

// Under wine a file's access list is its Linux permission bits shown as one (wine 8 keeps no
// list of its own), and a list set on a file is turned back into bits that give the group the
// owner's rights: a 0600 font's list gives 0770, a 0644 one's 0775, the owner's list alone 0770
// less the umask, and the group bits are not shown at all. No list given there can be shown to
// allow no more than the font, and no list makes a file its owner's alone.
bool access_lists_are_permission_bits();

}  // namespace charweld::os::windows
