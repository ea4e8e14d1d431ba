/*
 * Decides whether only root can change a path by walking it from "/" with lstat. Each component
 * must be root's and not writable by group or others; a sticky folder is excused unless it is the
 * final entry. Symbolic links are expanded by putting their target's parts in front of the parts
 * still to check, with at most 8 links per call. ".." steps back over text already checked. On
 * failure, the first bad component and the reason go into why.
 */
#include "platform/root_only_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace vantrel::platform {
namespace {

// Counted over the whole walk, not per chain. The ninth link met fails, which also ends loops.
constexpr int kMaxLinks = 8;

// The non-empty components of `path`, in order.
std::deque<std::string> componentsOf(const std::string& path) {
    std::deque<std::string> parts;
    std::size_t begin = 0;
    while (begin < path.size()) {
        // When no slash is left, find returns npos, and min turns it into the end of the string.
        const std::size_t end = std::min(path.find('/', begin), path.size());
        if (end > begin) parts.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

std::string parentOf(const std::string& folder) {
    const std::size_t slash = folder.rfind('/');
    // "/a/b" gives "/a". "/a" and "/" both give "/", since their last slash is at index 0.
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

bool writableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

}  // namespace

bool onlyRootCanChange(const std::string& path, std::string& why) {
    std::string absolute = path;
    if (path.empty() || path[0] != '/') {
        std::vector<char> cwd(4096);
        if (!getcwd(cwd.data(), cwd.size())) {
            why = "the current folder cannot be found: " + std::string(std::strerror(errno));
            return false;
        }
        // An empty path becomes the current folder followed by "/", which is judged as that
        // folder. A working directory longer than the buffer makes getcwd fail.
        absolute = std::string(cwd.data()) + "/" + path;
    }
    struct stat st {};
    // The walk starts below "/" and never lstats it, so the root itself is checked here. A sticky
    // root may be writable.
    if (lstat("/", &st) != 0 || st.st_uid != 0 || (writableByOthers(st) && !(st.st_mode & S_ISVTX))) {
        why = "/ is not root's alone";
        return false;
    }
    std::deque<std::string> rest = componentsOf(absolute);
    std::string at = "/";  // checked so far, without links
    int links = 0;
    while (!rest.empty()) {
        const std::string name = std::move(rest.front());
        rest.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            // Example: at "/top/pub", ".." gives "/top". The next "pub" is then lstatted again.
            at = parentOf(at);  // checked on the way down
            continue;
        }
        const std::string next = at == "/" ? "/" + name : at + "/" + name;
        if (lstat(next.c_str(), &st) != 0) {
            why = next + ": " + std::strerror(errno);
            return false;
        }
        // Checked before the link test, so a link must itself be root's before it is followed.
        if (st.st_uid != 0) {
            why = next + " is owned by uid " + std::to_string(st.st_uid) + ", not root";
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(4096);
            // readlink adds no terminating NUL, so the target is built from n bytes.
            const ssize_t n = readlink(next.c_str(), target.data(), target.size() - 1);
            if (n <= 0 || ++links > kMaxLinks) {
                why = next + " is a link that cannot be followed";
                return false;
            }
            const std::string to(target.data(), static_cast<std::size_t>(n));
            std::deque<std::string> more = componentsOf(to);
            // A relative target is resolved from at, the link's folder, because at is not advanced
            // past the link. Example: "dir" pointing to "/top/pub" turns the remaining parts into
            // top, pub, cert.pem.
            rest.insert(rest.begin(), more.begin(), more.end());
            if (to[0] == '/') at = "/";
            continue;
        }
        // Taken after any links are expanded, so a final link is judged through its target.
        const bool last = rest.empty();
        if (!last && !S_ISDIR(st.st_mode)) {
            why = next + " is not a folder";
            return false;
        }
        // In a sticky folder only an entry's owner (root, checked above) may
        // replace it; the last part itself must not be open to others.
        if (writableByOthers(st) && (last || !(st.st_mode & S_ISVTX))) {
            why = next + " is writable by group or others";
            return false;
        }
        // at only ever holds components that passed every check, which is what lets ".." skip
        // rechecking.
        at = next;
    }
    // Reached also for "/" alone, which has no components after the root check.
    return true;
}

}  // namespace vantrel::platform
