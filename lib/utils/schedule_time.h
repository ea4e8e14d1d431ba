#pragma once

#include <cstdint>
#include <ctime>

namespace vantrel::utils {

// The current local time into `*out`; null when `out` is null or conversion fails.
std::tm* localTimeNow(std::tm* out);

// Next calendar times (seconds) for periodic actions, strictly after `base`
// (0 = now). Daily, weekly and monthly times are local times at hh:mm:00.
int64_t nextHourlyTime(int minute, int64_t base = 0);
int64_t nextDailyTime(int minute, int hour, int64_t base = 0);
// `weekday` 1 = Monday ... 7 = Sunday.
int64_t nextWeekDayTime(int weekday, int minute, int hour, int64_t base = 0);
// A day beyond the month's end rolls over into the next month.
int64_t nextMonthDayTime(int day, int minute, int hour, int64_t base = 0);

}  // namespace vantrel::utils
