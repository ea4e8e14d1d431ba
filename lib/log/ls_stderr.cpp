/*
 * Writes each log message to standard error as one buffer, with a date and a "[pid]" prefix on
 * each line as the flags fixed at construction ask. The constructor turns the target's flag bits
 * into constant booleans. write() builds the whole text, then writes and flushes it in one call.
 */
#include "log/ls_stderr.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "log/log.h"
#include "log/log_man.h"

namespace vantrel::log {

LSStdErr::LSStdErr(const LogTarget& target, Log& owner)
    : LogStream(target, owner),
      lineEnding_(target.flags & kLineEnding),
      datePrefix_(target.flags & kDatePrefix),
      idPrefix_(target.flags & kIdPrefix),
      noDateOnBracket_(target.flags & kNoDateOnBracket) {}

bool LSStdErr::write(const LogMessage& message) {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    // The date is taken once per message, so every line of one message carries the same date.
    const std::string_view date = datePrefix_ ? date_.at(owner_.manager().calendar().nowMs()) : std::string_view();
    char id[24] = "";
    if (idPrefix_) std::snprintf(id, sizeof id, "[%u]", static_cast<unsigned>(::getpid()));

    // Built whole and written at once, so that other writers of standard
    // error cannot come between its lines.
    std::string out;
    const std::string& text = message.text;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        // The bracket rule is checked for each line on its own. For "[a]\nb" the output is "[a]\n"
        // followed by the date, a space and "b".
        const bool showDate = datePrefix_ && !(noDateOnBracket_ && text[pos] == '[');
        if (showDate) out += date;
        out += id;
        // The space is added only when some prefix was added.
        if (showDate || id[0]) out += ' ';
        out.append(text, pos, end - pos);
        pos = end;
    }
    // Empty text skips the loop, so it gets no prefix and, with kLineEnding, becomes just "\n".
    if (lineEnding_ && (text.empty() || text.back() != '\n')) out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    return true;
}

}  // namespace vantrel::log
