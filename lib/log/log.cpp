/*
 * A named log. Callers' messages are formatted or escaped, passed through the optional per-uid
 * rations, folded with identical repeats from the same thread, prefixed with their category name,
 * and written to every stream. Until the manager has started they wait in pending_, which the next
 * submit or flushPending replays. Most methods take the recursive mutex_, because the steps call
 * one another: admit sends notices through submit, process and the notices flush repeats, and
 * flushRepeats submits summaries. Repeat summaries and held-back counts are flushed before newer
 * lines, so each summary follows the line it counts.
 */
#include "log/log.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "log/internal/message_format.h"
#include "log/log_man.h"
#include "log/log_stream.h"

namespace vantrel::log {
namespace {

// An activity notice goes to the manager at most once per this many milliseconds.
constexpr uint64_t kActivityIntervalMs = 1000;
// flushRepeatsIfIdle writes a pending repeat summary once this long has passed since the last
// flush.
constexpr uint64_t kRepeatIdleMs = 5000;
// Matches the size of enabledBits_, so categoryOn never indexes past it.
constexpr unsigned kMaxCategories = 256;
// Cuts the raw text before escaping; escaping can then make the quoted text longer.
constexpr std::size_t kSiteTextLength = 80;  // of a site's format in the notices
// What a line takes in a file besides its text: the date and the line end.
constexpr std::size_t kLineOverhead = 32;

// The site's format or text as the notices quote it: escaped and cut.
std::string siteText(std::string_view site) {
    std::string text;
    // Example: a 100-character format gives its first 80 characters escaped, then "...".
    internal::appendEscaped(text, site.data(), std::min(site.size(), kSiteTextLength));
    if (site.size() > kSiteTextLength) text += "...";
    return text;
}

// What the notices of a ration call its lines.
std::string linesOf(std::string_view site, bool shared) {
    // shared is true for lines counted under the ration's common key rather than one place's key;
    // those are called "of further places".
    return shared ? std::string("of further places") : "like \"" + siteText(site) + "\"";
}

std::string beyondShare(uint64_t bytes) { return "beyond the share of " + std::to_string(bytes) + " bytes"; }

// A missing uid is shown as -1.
std::string whose(const std::optional<int64_t>& uid) { return "uid " + std::to_string(uid.value_or(-1)); }

}  // namespace

Log::Log(LogMan& owner, const std::string& name, const unsigned& categoryCount, const LogTarget& target)
    : owner_(owner),
      name_(name),
      categoryCount_(categoryCount < kMaxCategories ? categoryCount : kMaxCategories),
      targets_{target},
      lastRepeatFlush_(owner.clock().nowMs()) {
    sequence_ = owner_.registerLog(*this);
}

Log::~Log() {
    // Held-back counts and repeat summaries are written before the streams go; queued messages go
    // to the streams if the log was opened, otherwise to a temporary stderr stream.
    owner_.unregisterLog(*this);
    bool opened;
    {
        mutex_.lock();
        cell::MutexGuard guard(&mutex_);
        // What the rations still hold back is counted before the log goes.
        writeHeldBack(true);
        flushRepeats();
        opened = opened_;
        if (opened) flushPending();
    }
    if (!opened) {
        // Never opened: what was queued goes to standard error rather than nowhere.
        std::shared_ptr<LogStream> fallback =
            owner_.createStream(LogTarget(utils::Url("stderr:///"), kLineEnding, 0, 0), *this);
        mutex_.lock();
        cell::MutexGuard guard(&mutex_);
        streams_.clear();
        primary_.reset();
        if (fallback) {
            for (LogMessage& message : pending_) {
                // Each message is put straight on the fallback stream, with its repeat mark
                // cleared so that it is written.
                message.isRepeat = false;
                fallback->put(message);
            }
        }
        pending_.clear();
    }
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    // The streams are released while the mutex is held.
    primary_.reset();
    streams_.clear();
}

bool Log::log(const unsigned& category, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(category, level, format, args);
    va_end(args);
    // The writer is never told whether anything was written.
    return true;
}

bool Log::log(unsigned category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(category, format, args);
    va_end(args);
    return true;
}

bool Log::log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(format, args);
    va_end(args);
    return true;
}

bool Log::vlog(const unsigned& category, int level, const char* format, va_list args) {
    // A level of 0 or less is dropped before any formatting work.
    if (level <= 0) return true;
    return vlog(static_cast<unsigned>(category), format, args);
}

bool Log::vlog(unsigned category, const char* format, va_list args) {
    // Formatting comes first so that the rations can charge the line's real length; the format
    // pointer serves as the place the line comes from.
    std::string text = internal::formatMessage(format, args, kMaxMessageLength);
    if (!admit(category, format, text)) return true;
    submit(std::move(text), true, category);
    return true;
}

bool Log::vlog(const char* format, va_list args) { return vlog(kNoCategory, format, args); }

bool Log::write(unsigned category, const std::string& text) {
    std::string escaped;
    internal::appendEscaped(escaped, text.data(), text.size());
    if (escaped.size() > kMaxMessageLength) escaped.resize(kMaxMessageLength);
    // For plain text the raw text itself is the place, so each distinct text has its own ration,
    // charged by its escaped length.
    if (!admit(category, text.c_str(), escaped)) return true;
    submit(std::move(escaped), true, category);
    return true;
}

bool Log::write(const std::string& text) { return write(kNoCategory, text); }

// A null text writes nothing.
bool Log::write(unsigned category, const char* text) { return text ? write(category, std::string(text)) : true; }

bool Log::write(const char* text) { return write(kNoCategory, text); }

bool Log::writeRecord(LogRecord& record) {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    // Records skip the rations, folding and category prefix; only a switched-off category stops
    // them.
    if (record.category != kNoCategory && !categoryOn(record.category)) return true;
    for (const auto& stream : streams_) stream->putRecord(record);
    noteActivity();
    owner_.noteWritten();
    return true;
}

// With activityTick_ at 0, writes at 500, 900 and 1200 ms send one notice, at 1200, because only
// then has more than 1000 ms passed.
void Log::noteActivity() {
    activityPending_ = false;
    const uint64_t now = owner_.clock().nowMs();
    if (now - activityTick_ > kActivityIntervalMs) {
        activityTick_ = now;
        activityPending_ = true;
        owner_.logActivity(*this, false);
    }
}

void Log::setRations(const LogRationSettings& settings) {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    // Labels can be longer than kSiteTextLength, so siteText can still see that a site was longer
    // and add "...".
    static_assert(utils::LogRations::kMaxLabel > kSiteTextLength, "a label tells whether the site was cut");
    callerRations_ = std::make_unique<utils::LogRations>(owner_.clock(), settings.callerLines, settings.windowMs,
                                                         settings.maxKeys, settings.shareBytes, settings.outcomeBytes);
}

bool Log::admit(uint32_t category, const char* site, const std::string& line) {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    // No rations set, or a null format: every line is admitted.
    if (!callerRations_ || !site) return true;
    // A line of a switched-off category is dropped anyway and uses nothing.
    if (category != kNoCategory && !categoryOn(category)) return true;
    // The program's own work is never held back.
    const std::optional<int64_t> uid = utils::logCaller();
    if (!uid) return true;
    utils::LogRations& rations = *callerRations_;
    // strnlen reads the site text no further than the longest label the rations keep.
    const std::string_view text(site, strnlen(site, utils::LogRations::kMaxLabel));
    // Charges the line's length plus kLineOverhead to the key of uid and site; the turn says
    // whether the line goes out and which notices are due.
    const utils::LogRations::Turn turn =
        rations.take({uid, utils::logSite(site)}, text, category, line.size() + kLineOverhead,
                     utils::logCallerAsAWhole(), utils::logOutcomeLine());
    // Each notice is charged to the uid's share too, and is submitted unfoldable, so it never
    // counts as a repeat.
    auto notice = [&](std::string notice) {
        rations.spend(*uid, notice.size() + kLineOverhead);
        // A pending repeat summary belongs right after the line it counts.
        flushRepeats();
        submit(std::move(notice), false, category);
    };
    const std::string share = beyondShare(rations.shareBytes());
    // Counts from windows that have ended are written before the notice that a new window is held
    // back.
    if (turn.shareNotLogged != 0) {
        notice(std::to_string(turn.shareNotLogged) + " line(s) " + share + " were held back (" + whose(uid) + ").");
    }
    if (turn.notLogged != 0) {
        notice(std::to_string(turn.notLogged) + " line(s) " + linesOf(text, turn.shared) + " were held back (" +
               whose(uid) + ").");
    }
    if (turn.shareFirstHeld) {
        notice("Lines are held back (" + whose(uid) + "): its lines took more than " +
               std::to_string(rations.shareBytes()) + " bytes in " + std::to_string(rations.windowMs() / 1000) + " s.");
    }
    if (turn.firstHeld) {
        notice("Lines " + linesOf(text, turn.shared) + " are held back (" + whose(uid) + "): more than " +
               std::to_string(rations.lines()) + " in " + std::to_string(rations.windowMs() / 1000) + " s.");
    }
    // The notices are written even when the line itself is held back.
    return turn.log;
}

void Log::writeHeldBack(const utils::LogRations::HeldBack& held) {
    const std::string lines =
        held.share ? beyondShare(callerRations_->shareBytes()) : linesOf(held.label, held.key.site == 0);
    submit(std::to_string(held.count) + " line(s) " + lines + " were held back (" + whose(held.key.uid) + ").", false,
           held.tag);
}

void Log::writeHeldBack(bool all) {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    if (!callerRations_) return;
    // all also takes windows that have not ended; the destructor passes it so that no count is
    // lost.
    const std::vector<utils::LogRations::HeldBack> ended = callerRations_->takeEnded(all);
    if (ended.empty()) return;
    // A pending repeat summary belongs before them.
    flushRepeats();
    for (const utils::LogRations::HeldBack& held : ended) writeHeldBack(held);
}

bool Log::holdsBackLines() {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    return callerRations_ && callerRations_->holdsBack();
}

// Numbers at or beyond categoryCount_ count as off.
bool Log::categoryOn(uint32_t category) const { return category < categoryCount_ && enabledBits_[category]; }

void Log::submit(std::string text, bool fold, uint32_t category) {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    LogMessage message{std::move(text), fold, false, category};
    if (owner_.isStarted()) {
        // Queued messages go first, so that lines keep their order once the manager has started.
        flushPending();
        process(std::move(message));
    } else {
        pending_.push_back(std::move(message));
    }
}

void Log::process(LogMessage message) {
    // A switched-off category is dropped before folding, so it cannot break a run of repeats.
    if (message.category != kNoCategory && !categoryOn(message.category)) return;
    if (message.fold) {
        const pid_t tid = cell::currentThreadId();
        // Example: A, A, A, B from one thread writes A, marks the two later As as repeats, then on
        // B submits "Last message repeated 3 times" before B.
        if (!lastText_.empty() && message.text == lastText_ && message.category == lastCategory_ &&
            tid == lastThread_) {
            ++repeatCount_;
            message.isRepeat = true;
        } else {
            if (!lastText_.empty()) flushRepeats();
            lastText_ = message.text;
            repeatCount_ = 1;
            lastCategory_ = message.category;
            lastThread_ = tid;
        }
    }
    if (auto it = categories_.find(message.category); it != categories_.end()) {
        // The prefix is added after the comparison, so lastText_ stays without it.
        message.text = "{" + it->second.name + "} " + message.text;
    }
    writeToStreams(message);
    // Repeats do not count as activity.
    if (!message.isRepeat) noteActivity();
    owner_.noteWritten();
}

void Log::writeToStreams(const LogMessage& message) {
    for (const auto& stream : streams_) {
        const uint32_t flags = stream->getFlags();
        if (flags & kNoText) continue;
        // kAllMessages streams get every foldable message, repeats included, but no notices or
        // summaries; the others get everything but repeats.
        const bool wanted = (flags & kAllMessages) ? message.fold : !message.isRepeat;
        if (wanted) stream->put(message);
    }
}

void Log::flushRepeats() {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    // The idle timer restarts even when there is nothing to flush.
    lastRepeatFlush_ = owner_.clock().nowMs();
    if (lastText_.empty()) return;
    // Taken out first: the summary is processed while we are here.
    const std::string text = std::exchange(lastText_, std::string());
    const uint64_t count = std::exchange(repeatCount_, 0);
    // A count of 2 writes the line once more instead of a summary; a count of 1 writes nothing.
    if (count == 2) {
        submit(text, false, lastCategory_);
    } else if (count >= 3) {
        char summary[64];
        std::snprintf(summary, sizeof summary, "Last message repeated %llu times",
                      static_cast<unsigned long long>(count));
        submit(summary, false, lastCategory_);
    }
}

void Log::flushRepeatsIfIdle() {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    // Flushes only when more than kRepeatIdleMs has passed since the last flush.
    if (owner_.clock().nowMs() - lastRepeatFlush_ > kRepeatIdleMs) flushRepeats();
}

void Log::checkActivity() {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    const uint64_t now = owner_.clock().nowMs();
    // Unlike noteActivity, a notice that is still pending suppresses a new one.
    if (!activityPending_ && now - activityTick_ > kActivityIntervalMs) {
        activityTick_ = now;
        activityPending_ = true;
        owner_.logActivity(*this, false);
    }
}

void Log::flushPending() {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    // flushing_ stops a nested call from replaying the queue while it is already being replayed.
    if (!owner_.isStarted() || flushing_ || pending_.empty()) return;
    flushing_ = true;
    std::vector<LogMessage> queued;
    queued.swap(pending_);
    for (LogMessage& message : queued) {
        // Replayed messages are all foldable, even notices and summaries queued as unfoldable.
        message.fold = true;
        process(std::move(message));
    }
    flushing_ = false;
}

bool Log::readLine(const utils::Url& target, std::string& out, uint64_t line) {
    const std::shared_ptr<LogStream> stream = streamFor(target);
    if (!stream) return false;
    // The stream's config lock is held for the read.
    LogStream::MutexRWGuard guard(stream.get(), LogStream::MutexRWGuard::kConfig);
    return stream->readLine(out, line);
}

unsigned Log::readLines(const utils::Url& target, char** buffers, unsigned bufferSize, uint64_t first, uint64_t count) {
    // No buffers or a zero buffer size reads nothing.
    if (!buffers || bufferSize == 0) return 0;
    const std::shared_ptr<LogStream> stream = streamFor(target);
    if (!stream) return 0;
    LogStream::MutexRWGuard guard(stream.get(), LogStream::MutexRWGuard::kConfig);
    return stream->readLines(buffers, bufferSize, first, count);
}

std::shared_ptr<LogStream> Log::streamFor(const utils::Url& target) {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    // An invalid URL selects the primary stream, which may be null.
    if (!target.isValid()) return primary_;
    for (const auto& stream : streams_)
        if (stream->matches(target)) return stream;
    return nullptr;
}

bool Log::registerCategory(const CategoryInfo& info) {
    // Checked before locking; number 0 and numbers at or beyond categoryCount_ are refused.
    if (info.number == 0 || info.number >= categoryCount_) return false;
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    // Registering again updates the fields, but keeps the switch state and does not notify the
    // manager again.
    auto [it, added] = categories_.try_emplace(info.number);
    CategoryInfo& entry = it->second;
    entry.name = info.name;
    entry.description = info.description;
    entry.number = info.number;
    entry.parent = info.parent;
    if (added) {
        // A new category starts switched off.
        enabledBits_.reset(info.number);
        owner_.categoryRegistered(*this, entry);
    }
    return true;
}

bool Log::switchCategory(CategoryInfo& info, bool on) {
    // Callers hold mutex_; the manager is notified while it is held.
    info.enabled = on;
    enabledBits_.set(info.number, on);
    owner_.categorySwitched(*this, info.name, on);
    return true;
}

bool Log::setCategory(const std::string& name, bool on) {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    for (auto& [number, info] : categories_)
        if (info.name == name) return switchCategory(info, on);
    return false;
}

bool Log::setCategory(unsigned number, bool on) {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    const auto it = categories_.find(number);
    if (it == categories_.end()) return false;
    return switchCategory(it->second, on);
}

void Log::openStreams() {
    // The manager's registry mutex is taken before the log's, in the order log.h documents.
    owner_.registryMutex_.lock();
    cell::MutexGuard registry(&owner_.registryMutex_);
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    for (const LogTarget& target : targets_) {
        if (!target.url.isValid()) continue;
        // Checked before creating: a second stream on an open file would empty it.
        bool known = false;
        for (const auto& s : streams_) known = known || s->matches(target.url);
        if (known) continue;
        std::shared_ptr<LogStream> stream = owner_.createStream(target, *this);
        if (!stream || !stream->isEnabled()) continue;
        streams_.push_back(stream);
        // The first readable stream opened becomes the primary.
        if (!primary_ && stream->isReadable()) primary_ = stream;
        owner_.streamAdded(stream);
    }
    // The log counts as opened even if no stream could be created, so the destructor then uses no
    // fallback.
    opened_ = true;
}

void Log::markOpened() {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    opened_ = true;
}

bool Log::isOpened() {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    return opened_;
}

void Log::removeStream(const utils::Url& target) {
    std::shared_ptr<LogStream> removed;
    {
        mutex_.lock();
        cell::MutexGuard guard(&mutex_);
        for (auto it = streams_.begin(); it != streams_.end(); ++it) {
            if (!(*it)->matches(target)) continue;
            removed = *it;
            streams_.erase(it);
            break;
        }
        // No matching stream: the manager is not notified.
        if (!removed) return;
        // If the primary was removed, the next readable stream takes its place, or none.
        if (primary_ == removed) {
            primary_.reset();
            for (const auto& s : streams_) {
                if (s->isReadable()) {
                    primary_ = s;
                    break;
                }
            }
        }
    }
    // The manager is told after the log's mutex has been released.
    owner_.streamRemoved(std::move(removed));
}

uint32_t Log::nextRotationTime() {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    // The earliest rotation over all streams; without streams the result stays kNotScheduled.
    uint32_t earliest = kNotScheduled;
    for (const auto& stream : streams_) {
        const uint32_t next = stream->getNextRotation();
        if (next < earliest) earliest = next;
    }
    return earliest;
}

void Log::rotateStreams() {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    for (const auto& stream : streams_) {
        if (stream->getFlags() & kNoSizeRotation) continue;
        // A pending repeat summary is written before the stream may rotate.
        flushRepeats();
        // Only a rotation of the primary sends an activity notice, flagged as caused by rotation.
        if (stream->rotateIfDue() && stream == primary_) {
            activityTick_ = owner_.clock().nowMs();
            activityPending_ = true;
            owner_.logActivity(*this, true);
        }
    }
}

void Log::reopenStreams() {
    mutex_.lock();
    cell::MutexGuard guard(&mutex_);
    for (const auto& stream : streams_) {
        // Both stream locks are held while the stream reopens.
        LogStream::MutexRWGuard both(stream.get(), LogStream::MutexRWGuard::kBoth);
        stream->reopen();
    }
}

}  // namespace vantrel::log
