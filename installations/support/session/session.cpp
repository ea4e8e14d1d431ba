/*
 * Converts Win32 codes to HRESULTs, formats installer record templates and runs external programs.
 * formatRecord copies a template, replacing each "[n]" with field n. It drops any "{...}" group in
 * which a reference expands to nothing. SpawnRunner::run starts a program by absolute path, with
 * only a fixed PATH in its environment and stdin from /dev/null. It can collect the program's
 * standard output and returns its exit status, or -1.
 */
#include "support/session/session.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "utils/unique_fd.h"

namespace vantrel::session {

int32_t hresultFromWin32(uint32_t code) {
    if (code == 0) return 0;
    // Only the low 16 bits are kept under the Win32 facility: 1603 (0x643) becomes 0x80070643.
    return static_cast<int32_t>(0x80070000u | (code & 0xFFFFu));
}

namespace {

// The number at text[pos] after '[' up to ']'; -1 when it is not "[n]".
int fieldReference(const std::string& text, std::size_t pos, std::size_t& end) {
    // At most three digits are read. "[12]" gives 12 with `end` just past ']'. "[]", "[1234]" and
    // "[a]" give -1, and the caller then copies the '[' as text.
    std::size_t i = pos + 1;
    int n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - pos <= 3) n = n * 10 + (text[i++] - '0');
    if (i == pos + 1 || i >= text.size() || text[i] != ']') return -1;
    end = i + 1;
    return n;
}

std::string fieldText(const std::vector<std::optional<std::string>>& fields, int n) {
    if (n < 0 || static_cast<std::size_t>(n) >= fields.size() || !fields[n]) return {};
    return *fields[n];
}

// Expands the references in `part`; `anyEmpty` tells whether one was empty.
std::string expand(const std::string& part, const std::vector<std::optional<std::string>>& fields, bool& anyEmpty) {
    std::string out;
    for (std::size_t i = 0; i < part.size();) {
        std::size_t end = 0;
        const int n = part[i] == '[' ? fieldReference(part, i, end) : -1;
        if (n < 0) {
            out += part[i++];
            continue;
        }
        const std::string text = fieldText(fields, n);
        if (text.empty()) anyEmpty = true;
        out += text;
        i = end;
    }
    return out;
}

}  // namespace

std::string formatRecord(const std::string& templateText, const std::vector<std::optional<std::string>>& fields) {
    std::string out;
    for (std::size_t i = 0; i < templateText.size();) {
        if (templateText[i] == '{') {
            const std::size_t close = templateText.find('}', i);
            if (close != std::string::npos) {
                bool anyEmpty = false;
                const std::string part = expand(templateText.substr(i + 1, close - i - 1), fields, anyEmpty);
                // Example: "{ (file [2])}" adds " (file x)" when field 2 is "x", and nothing when
                // field 2 is empty or absent.
                if (!anyEmpty) out += part;
                i = close + 1;
                continue;
            }
        }
        // A '{' with no closing '}' is copied as plain text, up to the next '{'.
        const std::size_t next = templateText.find('{', i + 1);
        const std::string plain = templateText.substr(i, next == std::string::npos ? std::string::npos : next - i);
        bool ignored = false;
        out += expand(plain, fields, ignored);
        i = next == std::string::npos ? templateText.size() : next;
    }
    return out;
}

int SpawnRunner::run(const std::vector<std::string>& argv, std::string* output) {
    // posix_spawn does no PATH search, so only absolute program paths are taken.
    if (argv.empty() || argv[0].empty() || argv[0].front() != '/') return -1;
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the child. The one exception is the write end
    // duplicated onto its stdout, because dup2 clears the flag on the copy.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    utils::UniqueFd readEnd(pipeFds[0]);
    utils::UniqueFd writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* env[] = {path, nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end first lets read() return 0 once the child's stdout closes.
    // When no output is wanted the child holds no copy, so the loop ends at once.
    writeEnd.reset();
    if (rc != 0) return -1;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(readEnd.get(), buffer, sizeof buffer);
        if (n > 0) {
            // The pipe is drained to the end even past the 1 MiB cap, so the child never blocks on
            // a full pipe. Only the appending stops, which lets output exceed the cap by at most
            // one buffer.
            if (output != nullptr && output->size() < (1u << 20)) output->append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    int status = 0;
    // Waiting is retried on EINTR. A child ended by a signal reports -1, the same as a spawn
    // failure.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vantrel::session
