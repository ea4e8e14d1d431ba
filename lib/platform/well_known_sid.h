#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::platform {

// The well-known Windows accounts by the small numbers callers pick, and
// what each stands for on Linux, where rights are owner and mode bits.
enum WellKnownSidKind : int {
    kSidAdministrators = 0,  // S-1-5-32-544: uid 0
    kSidLocalSystem = 1,     // S-1-5-18: uid 0
    kSidUsers = 2,           // S-1-5-32-545: everyone (the "others" bits)
    kSidCreatorOwner = 3,    // S-1-3-0: the object's owner (the "owner" bits)
    kSidService = 4,         // S-1-5-6: the service account, uid 0
};

struct WellKnownSid {
    WellKnownSidKind kind = kSidAdministrators;
    std::string text;          // "S-1-5-32-544"
    std::optional<uid_t> uid;  // the one account it names; none for a class of users
};

// Fills `out` for `kind`: 0, or EINVAL for any other number (`out` untouched).
int allocateWellKnownSid(int kind, WellKnownSid& out);

// Whether `path` lies on a local disk: false for a network path (two
// leading backslashes) and for paths on a network or user-space file system;
// a relative path is judged by the current folder, a path that does not
// exist yet by its nearest existing folder.
bool isOnFixedDrive(std::string_view path);

}  // namespace vantrel::platform
