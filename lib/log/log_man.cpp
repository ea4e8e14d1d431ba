/*
 * Keeps the process's registry of named logs and the URL-scheme table that builds their streams,
 * along with the log folder, mail settings and error text, each read and written under a mutex.
 * Logs register themselves and get their streams from createStream. start opens the streams and
 * launches a thread that calls housekeep each interval. That thread sleeps without a timer once
 * lines stop and no ration holds any back, until noteWritten wakes it or the earliest rotation
 * falls due. The registry lock comes before any log's mutex; timerMu_ and directoryMutex_ are leaf
 * locks, with nothing taken after them.
 */
#include "log/log_man.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "log/log.h"
#include "log/log_stream.h"
#include "log/ls_datagram.h"
#include "log/ls_file.h"
#include "log/ls_radius.h"
#include "log/ls_smtp.h"
#include "log/ls_stderr.h"
#include "utils/thread_name.h"
#include "utils/unique_fd.h"

namespace vantrel::log {
namespace {

// Reads the system clock, so its values follow changes of the wall time; it is the default
// calendar.
class WallClock final : public utils::Clock {
public:
    uint64_t nowMs() const override {
        using namespace std::chrono;
        return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    }
};

// Loops because write may accept only part: a 100-byte text taken as 60 then 40 bytes returns
// true. EINTR retries; any other error, or a write of zero bytes, returns false, possibly after
// part of the text went out.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A folder name ends with its separator, so that file names can be put after it.
std::string asFolder(std::string folder) {
    // Both separators count, so "logs" becomes "logs/" while a folder ending in a backslash is
    // left alone; an empty folder stays empty, which makes dump refuse.
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
    return folder;
}

}  // namespace

// Blocks available to unprivileged users times the fragment size: 1000 blocks of 4096 bytes give
// 4096000. A failing statvfs, such as for a missing folder, yields nullopt.
std::optional<uint64_t> systemFreeSpace(const std::string& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

const utils::Clock& wallClock() {
    // Built once on first use; the returned reference stays valid for the rest of the program.
    static const WallClock clock;
    return clock;
}

// Null clocks fall back to the steady clock for intervals and to the wall clock for the calendar,
// and an empty free-space source falls back to statvfs. Each scheme's factory makes a stream of
// its class from (target, owner).
LogMan::LogMan(const std::string& logDirectory, LogManOptions options)
    : logDirectory_(asFolder(logDirectory)),
      clock_(options.clock ? options.clock : &utils::steadyClock()),
      calendar_(options.calendar ? options.calendar : &wallClock()),
      freeSpace_(options.freeSpace ? std::move(options.freeSpace) : FreeSpaceSource(systemFreeSpace)),
      housekeepInterval_(options.housekeepInterval) {
    registerFactory("radius", std::make_shared<ProtocolFactory<LSRadius>>());
    registerFactory("winlog", std::make_shared<ProtocolFactory<LSWinLog>>());
    registerFactory("syslog", std::make_shared<ProtocolFactory<LSSysLog>>());
    registerFactory("file", std::make_shared<ProtocolFactory<LSFile>>());
    registerFactory("stderr", std::make_shared<ProtocolFactory<LSStdErr>>());
    registerFactory("smtp", std::make_shared<ProtocolFactory<LSSmtp>>());
}

// The housekeeping thread is stopped first, since its rounds walk logs_, which is cleared below.
LogMan::~LogMan() {
    stopHousekeeping();
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    factories_.clear();
    logs_.clear();
}

void LogMan::stopHousekeeping() {
    // The thread object is moved out under timerMu_ together with setting housekeeperStopped_, so
    // a concurrent start never launches a second thread.
    std::jthread thread;
    {
        std::lock_guard lock(timerMu_);
        housekeeperStopped_ = true;
        thread.swap(housekeeper_);
    }
    // Joined outside timerMu_, which the thread's wait uses.
    if (thread.joinable()) {
        // request_stop wakes the stop-aware waits in housekeepLoop, timed or untimed.
        thread.request_stop();
        thread.join();
    }
}

// Once this long passed on the clock without a line, every repeat summary
// and activity notice is out: the housekeeper sleeps until the next line
// (unless a ration still holds back lines).
constexpr uint64_t kQuietBeforeSleepMs = 7000;

void LogMan::housekeepLoop(std::stop_token stop) {
    // timerMu_ is held only while waiting; it is dropped around housekeep and the rotation query,
    // so the registry lock is never taken under it.
    std::unique_lock lock(timerMu_);
    uint64_t quietSince = clock_->nowMs();
    while (!stop.stop_requested()) {
        // Sleeps one interval or until a stop is requested; the predicate never holds, so the stop
        // check below decides whether to leave.
        if (timerCv_.wait_for(lock, stop, housekeepInterval_, [] { return false; })) break;
        if (stop.stop_requested()) break;
        lock.unlock();
        housekeep();
        const uint64_t now = clock_->nowMs();
        // exchange clears the flag, so each line restarts the quiet span once. Example: last line
        // at 10000 ms; a round at 16000 keeps going (6000 < 7000), one at 17000 may sleep.
        if (written_.exchange(false)) quietSince = now;
        // A count the rations hold back is written when its window ends.
        if (now - quietSince < kQuietBeforeSleepMs || holdsBackLines()) {
            lock.lock();
            continue;
        }
        // Asleep until a line comes, the next rotation is due or the stop.
        const uint32_t rotation = earliestRotation();
        const uint64_t calendarNow = calendar_->nowMs();
        lock.lock();
        // A rotation due (or not yet planned, 0) is the next round's.
        if (rotation != kNotScheduled && uint64_t{rotation} * 1000 <= calendarNow) continue;
        // Idle is set under timerMu_, and wakeHousekeeper clears it under the same mutex before
        // notifying, so a line written between this store and the wait is not missed: the
        // predicate sees the cleared flag.
        housekeeperIdle_.store(true);
        const auto woken = [this] { return !housekeeperIdle_.load(); };
        if (rotation == kNotScheduled) {
            timerCv_.wait(lock, stop, woken);
        } else {
            // Example: a rotation due at second 1000 with the calendar at 999500 ms leaves a 500
            // ms calendar span, which the calendar converts into the real wait.
            const auto span = calendar_->realSpan(std::chrono::milliseconds(uint64_t{rotation} * 1000 - calendarNow));
            timerCv_.wait_for(lock, stop, span, woken);
        }
        housekeeperIdle_.store(false);
        // After a wake the quiet span starts over, so at least seven seconds of rounds follow
        // before the next sleep.
        quietSince = clock_->nowMs();
    }
}

void LogMan::wakeHousekeeper() {
    {
        std::lock_guard lock(timerMu_);
        housekeeperIdle_.store(false);
    }
    timerCv_.notify_all();
}

uint32_t LogMan::earliestRotation() {
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    uint32_t earliest = kNotScheduled;
    // kNotScheduled is the starting value, so with no logs registered it is returned unchanged.
    for (auto& [name, log] : logs_) earliest = std::min(earliest, log->nextRotationTime());
    return earliest;
}

bool LogMan::holdsBackLines() {
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    for (auto& [name, log] : logs_)
        if (log->holdsBackLines()) return true;
    return false;
}

bool LogMan::beginSetup() { return false; }

void LogMan::flushPendingAll() {
    if (!isStarted()) return;
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    for (auto& [name, log] : logs_) log->flushPending();
}

void LogMan::start() {
    {
        registryMutex_.lock();
        cell::MutexGuard guard(&registryMutex_);
        for (auto& [name, log] : logs_)
            if (!log->isOpened()) log->openStreams();
        // Set with release ordering after the streams are opened, so an acquire load in isStarted
        // also sees those opens.
        started_.store(true, std::memory_order_release);
    }
    std::lock_guard lock(timerMu_);
    // The thread starts at most once: not after stopHousekeeping, not while one runs, and not with
    // a zero interval, in which case callers drive housekeep themselves.
    if (!housekeeperStopped_ && !housekeeper_.joinable() && housekeepInterval_.count() > 0) {
        housekeeper_ =
            utils::startNamedThread("LogHousekeep", [this](std::stop_token stop) { housekeepLoop(std::move(stop)); });
    }
}

Log* LogMan::findLog(const std::string& name) {
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    const auto it = logs_.find(name);
    return it == logs_.end() ? nullptr : it->second;
}

void LogMan::housekeep() {
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    // Calendar milliseconds cut to whole seconds, the unit of rotation times: 5999 ms gives 5 s.
    const auto now = static_cast<uint32_t>(calendar_->nowMs() / 1000);
    for (auto& [name, log] : logs_) {
        // Each log turns an idle repeat run into its summary, writes counts its rations held back
        // and sends any activity notice before it rotates, so those lines are written before the
        // rotation.
        log->flushRepeatsIfIdle();
        log->writeHeldBack();
        log->checkActivity();
        // Strictly later: a log whose rotation second equals the current one rotates on a later
        // round.
        if (now > log->nextRotationTime()) log->rotateStreams();
    }
}

bool LogMan::dump() {
    const std::string path = getLogDirectory() + "dump.log";
    const std::size_t slash = path.rfind('/');
    // Without a folder the file would land in the working directory.
    if (slash == std::string::npos) return false;
    // "/dump.log" splits into "/" and "dump.log"; "/var/log/x/dump.log" into "/var/log/x" and
    // "dump.log".
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);

    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    const utils::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return false;
    // No O_TRUNC yet: a link or a second name of another file must stay untouched.
    const utils::UniqueFd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (file.get() < 0) return false;
    struct stat st {};
    // Anything but a regular file with a single link is refused: a hard link of another file shows
    // st_nlink 2, and it is left as it was because truncation comes only after this check.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
    if (::ftruncate(file.get(), 0) != 0) return false;

    std::string text;
    // Both maps iterate in key order, so schemes and log keys come out sorted.
    for (const auto& [scheme, factory] : factories_) text += scheme + "\n";
    for (const auto& [key, log] : logs_) text += key + ": " + log->getName() + "\n";
    return writeAll(file.get(), text);
}

void LogMan::setLogDirectory(const std::string& folder) {
    {
        directoryMutex_.lock();
        cell::MutexGuard guard(&directoryMutex_);
        logDirectory_ = asFolder(folder);
    }
    // The folder lock is released before the registry lock is taken, keeping directoryMutex_ a
    // leaf lock; each log then reopens its streams under the new folder.
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    for (auto& [name, log] : logs_) log->reopenStreams();
}

void LogMan::setMailFrom(const std::string& address) {
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    mailFrom_ = address;
}

void LogMan::setSmtpServer(const utils::Url& server) {
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    smtpServer_ = server;
}

unsigned LogMan::registerLog(Log& log) {
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    // A log of an already registered name replaces the entry; the counter grows on every call, so
    // each registration gets a new number.
    logs_[log.getName()] = &log;
    return logCounter_++;
}

void LogMan::unregisterLog(Log& log) {
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    // Erases by name, whichever log the entry currently points at.
    logs_.erase(log.getName());
}

void LogMan::notifyObservers(uint32_t a, uint32_t b) {
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    for (LogObserver* observer : observers_) observer->notify(a, b);
}

void LogMan::addObserver(LogObserver& observer) {
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    observers_.push_back(&observer);
}

void LogMan::streamAdded(std::shared_ptr<LogStream>) {}
void LogMan::streamRemoved(std::shared_ptr<LogStream>) {}
void LogMan::categoryRegistered(Log&, const CategoryInfo&) {}
void LogMan::rotationScheduled(std::shared_ptr<LogStream>, int, uint32_t, uint32_t, uint32_t) {}
void LogMan::rotationTimeSet(std::shared_ptr<LogStream>, uint32_t) {}
void LogMan::categorySwitched(Log&, const std::string&, bool) {}
void LogMan::logActivity(Log&, bool) {}

void LogMan::registerFactory(const std::string& scheme, std::shared_ptr<ProtocolFactoryBase> factory) {
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    factories_[scheme] = std::move(factory);
}

std::shared_ptr<LogStream> LogMan::createStream(const LogTarget& target, Log& owner) {
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    const auto it = factories_.find(target.url.getScheme());
    // An unknown scheme yields an empty pointer; the factory runs with the registry lock held,
    // which the recursive mutex allows.
    if (it == factories_.end()) return nullptr;
    return it->second->create(owner, target);
}

std::string LogMan::getLogDirectory() const {
    directoryMutex_.lock();
    cell::MutexGuard guard(&directoryMutex_);
    return logDirectory_;
}

std::string LogMan::getMailFrom() const {
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    return mailFrom_;
}

utils::Url LogMan::getSmtpServer() const {
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    return smtpServer_;
}

void LogMan::setErrorText(const std::string& text) {
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    // Keeps at most the first 1023 characters; shorter text is stored whole.
    errorText_ = text.substr(0, 1023);
}

std::string LogMan::getErrorText() const {
    registryMutex_.lock();
    cell::MutexGuard guard(&registryMutex_);
    return errorText_;
}

std::optional<uint64_t> LogMan::freeSpace(const std::string& folder) const { return freeSpace_(folder); }

}  // namespace vantrel::log
