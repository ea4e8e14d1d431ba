/*
 * Collects debug lines from printf-style calls or from plain text, folds line breaks into spaces,
 * stamps each line with the local time, and then either holds it in a capped queue or emits it at
 * once through signalDebugMessage. CDebugObject starts with queueing on. A caller turns queueing
 * off and then calls flush, which emits the held lines in the order they were written. One mutex
 * guards the queue flag and the queue, and every emit happens after that mutex is released.
 * DebugList receives these signals: its slot appends each line to its own capped list and reports
 * whether the oldest line was dropped.
 */
#include "client/vpnclient/ut/debug_object.h"

#include <QRegularExpression>
#include <cstdarg>
#include <cstdio>

namespace vantrel::vpnclient::ut {
namespace {

constexpr std::size_t kFormatBuffer = 1024;

// Empty when the text needs more than 1023 characters or formatting fails.
QString formatted(const char* format, va_list args) {
    char buffer[kFormatBuffer];
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    // vsnprintf returns the length the whole text would need, so 1024 or more means it was cut;
    // for example, 1024 'a' gives n = 1024 and an empty result.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return QString();
    return QString::fromLatin1(buffer, n);
}

}  // namespace

CDebugObject& CDebugObject::instance() {
    static CDebugObject object;
    return object;
}

void CDebugObject::write(int channel, int level, const QString& text) {
    QString line = text;
    if (line.contains(QLatin1Char('\n'))) {
        // CR LF runs are replaced before LF runs, so "a\r\r\nb" loses only its last pair and
        // becomes "a\r b"; a lone CR is kept.
        static const QRegularExpression crlf("(\r\n)+");
        static const QRegularExpression lf("\n+");
        line.replace(crlf, QStringLiteral(" "));
        line.replace(lf, QStringLiteral(" "));
    }
    // The time is taken before the lock, so a queued line keeps the time it was written rather
    // than the time of the flush.
    const QDateTime time = QDateTime::currentDateTime();
    {
        std::lock_guard lock(mu_);
        if (queueing_) {
            if (pending_.size() >= kMaxDebugLines) pending_.pop_front();
            pending_.push_back({channel, level, line, time});
            return;
        }
    }
    // The signal is emitted with the lock released, so a receiver may call write again without
    // blocking on mu_.
    emit signalDebugMessage(channel, level, line, time);
}

void CDebugObject::message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const QString text = formatted(format, args);
    va_end(args);
    if (!text.isEmpty()) write(kDebugChannelMessage, kDebugLevelInfo, text);
}

void CDebugObject::log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const QString text = formatted(format, args);
    va_end(args);
    write(kDebugChannelLog, level, text);
}

void CDebugObject::info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const QString text = formatted(format, args);
    va_end(args);
    write(kDebugChannelLog, kDebugLevelInfo, text);
}

void CDebugObject::error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const QString text = formatted(format, args);
    va_end(args);
    write(kDebugChannelLog, kDebugLevelError, text);
}

void CDebugObject::flush() {
    std::deque<DebugRecord> records;
    {
        std::lock_guard lock(mu_);
        // The swap empties the queue while the lock is held; the taken lines are then emitted
        // without it.
        records.swap(pending_);
    }
    for (const DebugRecord& r : records) emit signalDebugMessage(r.channel, r.level, r.text, r.time);
}

void CDebugObject::setQueueing(bool on) {
    std::lock_guard lock(mu_);
    queueing_ = on;
}

bool CDebugObject::queueing() const {
    std::lock_guard lock(mu_);
    return queueing_;
}

std::size_t CDebugObject::pendingCountForTest() const {
    std::lock_guard lock(mu_);
    return pending_.size();
}

// A cap of 0 is raised to 1 so that the slot always has room for the newest line.
DebugList::DebugList(QObject* parent, std::size_t maxLines)
    : QObject(parent), maxLines_(maxLines == 0 ? 1 : maxLines) {}

void DebugList::slotDebugMessage(int channel, int level, const QString& text, const QDateTime& time) {
    const bool full = lines_.size() >= maxLines_;
    if (full) lines_.pop_front();
    lines_.push_back({channel, level, text, time});
    emit signalLineAdded(lines_.back(), full);
}

}  // namespace vantrel::vpnclient::ut
