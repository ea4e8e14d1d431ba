/*
 * Computes the next Unix time, strictly after a base time, at which an hourly, daily, weekly or
 * monthly schedule fires; a base of 0 means now. The daily, weekly and monthly forms work on local
 * calendar fields. They split the base with localtime_r, set the target day, hour and minute, and
 * let mktime normalize overflowed fields and choose daylight saving.
 */
#include "utils/schedule_time.h"

namespace vantrel::utils {
namespace {

int64_t baseOrNow(int64_t base) { return base != 0 ? base : static_cast<int64_t>(std::time(nullptr)); }

std::tm localOf(int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

int64_t toCalendar(std::tm tm) {
    tm.tm_isdst = -1;  // let the system decide daylight saving
    return static_cast<int64_t>(std::mktime(&tm));
}

// Whether hour:minute lies strictly after the base's hour:minute.
bool stillAhead(const std::tm& base, int hour, int minute) {
    return hour > base.tm_hour || (hour == base.tm_hour && minute > base.tm_min);
}

}  // namespace

std::tm* localTimeNow(std::tm* out) {
    if (!out) return nullptr;
    const std::time_t now = std::time(nullptr);
    return localtime_r(&now, out);
}

int64_t nextHourlyTime(int minute, int64_t base) {
    base = baseOrNow(base);
    // Hours are counted on epoch seconds, not local fields. Example: base 9000 with minute 15
    // gives t = 7200 + 900 = 8100, which is not after the base, so the result is 11700.
    int64_t t = base - base % 3600 + int64_t{minute} * 60;
    if (t <= base) t += 3600;
    return t;
}

int64_t nextDailyTime(int minute, int hour, int64_t base) {
    std::tm tm = localOf(baseOrNow(base));
    // A day past the month's end is normalized by mktime into the next month.
    if (!stillAhead(tm, hour, minute)) ++tm.tm_mday;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    return toCalendar(tm);
}

int64_t nextWeekDayTime(int weekday, int minute, int hour, int64_t base) {
    std::tm tm = localOf(baseOrNow(base));
    // Example: weekday 1 with the base on wday 3 gives (1 - 3 + 7) % 7 = 5 days ahead.
    int days = (weekday % 7 - tm.tm_wday + 7) % 7;
    if (days == 0 && !stillAhead(tm, hour, minute)) days = 7;
    tm.tm_mday += days;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    int64_t t = -1;
    // When mktime fails on the target fields, it retries with the hour moved by one, up to three
    // tries in all. If every try fails, the result stays -1.
    for (int attempt = 0; attempt < 3; ++attempt) {
        t = toCalendar(tm);
        if (t != -1) break;
        tm.tm_hour += tm.tm_hour <= 1 ? 1 : -1;
    }
    return t;
}

int64_t nextMonthDayTime(int day, int minute, int hour, int64_t base) {
    std::tm tm = localOf(baseOrNow(base));
    const bool nextMonth = day < tm.tm_mday || (day == tm.tm_mday && !stillAhead(tm, hour, minute));
    if (nextMonth) ++tm.tm_mon;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    return toCalendar(tm);
}

}  // namespace vantrel::utils
