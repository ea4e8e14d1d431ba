#pragma once

#include <string>

namespace vantrel::platform {

// Whether only root can change what `path` names, for a program of any user
// that trusts a file because root put it there: the file and every folder on
// the way from "/" are owned by root and not writable by group or others,
// except a sticky folder (like /tmp), where only the owner of an entry may
// replace it and the entry is root's. A symbolic link on the way counts when
// it is root's and lies in such a folder; it is followed (at most 8). A
// relative path is taken from the current folder. False with the reason in
// `why`.
bool onlyRootCanChange(const std::string& path, std::string& why);

}  // namespace vantrel::platform
