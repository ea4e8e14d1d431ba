#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

// The GUI's channel to the debug window's list: short lines with a channel
// and a level (9 error, shown in red; 10 information). Lines written before
// the tray window is ready wait in a queue. Never hand it a password.
namespace vantrel::vpnclient::ut {

// The most lines the queue and the debug list keep; older ones go first, so
// that a flood of lines cannot grow the program without bound.
inline constexpr std::size_t kMaxDebugLines = 2000;

inline constexpr int kDebugLevelError = 9;
inline constexpr int kDebugLevelInfo = 10;
inline constexpr int kDebugChannelMessage = 0;
inline constexpr int kDebugChannelLog = 14;

struct DebugRecord {
    int channel = 0;
    int level = 0;
    QString text;
    QDateTime time;
};

class CDebugObject : public QObject {
    Q_OBJECT
public:
    static CDebugObject& instance();

    CDebugObject() = default;
    ~CDebugObject() override = default;

    // Line feeds (and CR LF pairs) become single spaces; the line is stamped
    // with the local time, then queued or signalled.
    void write(int channel, int level, const QString& text);

    // printf-style forms; the text is formatted into 1023 characters at most
    // and read as Latin-1. A text that does not fit is empty: `message` then
    // writes nothing, the others an empty line.
    [[gnu::format(printf, 2, 3)]] void message(const char* format, ...);
    [[gnu::format(printf, 3, 4)]] void log(int level, const char* format, ...);
    [[gnu::format(printf, 2, 3)]] void info(const char* format, ...);
    [[gnu::format(printf, 2, 3)]] void error(const char* format, ...);

    // Signals every queued line in order and empties the queue; the caller
    // clears queueing first.
    void flush();
    void setQueueing(bool on);
    bool queueing() const;
    std::size_t pendingCountForTest() const;

signals:
    void signalDebugMessage(int channel, int level, const QString& text, const QDateTime& time);

private:
    mutable std::mutex mu_;  // guards queueing_ and pending_; a leaf lock, never held while signalling
    bool queueing_ = true;
    std::deque<DebugRecord> pending_;
};

// The debug window's list of lines, capped at kMaxDebugLines.
class DebugList : public QObject {
    Q_OBJECT
public:
    explicit DebugList(QObject* parent = nullptr, std::size_t maxLines = kMaxDebugLines);
    const std::deque<DebugRecord>& lines() const { return lines_; }
    std::size_t maxLines() const { return maxLines_; }

public slots:
    void slotDebugMessage(int channel, int level, const QString& text, const QDateTime& time);

signals:
    // After a line was added (and the oldest dropped when the list was full).
    void signalLineAdded(const vantrel::vpnclient::ut::DebugRecord& record, bool droppedOldest);

private:
    std::size_t maxLines_;
    std::deque<DebugRecord> lines_;
};

}  // namespace vantrel::vpnclient::ut
