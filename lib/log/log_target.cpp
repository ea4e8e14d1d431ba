/*
 * Builds stream targets. The copy constructor and assignment copy every field and turn a rotation
 * day of 0 into 1, so each copied target carries a day of at least 1.
 */
#include "log/log_target.h"

namespace vantrel::log {

LogTarget::LogTarget(const utils::Url& u, uint32_t f, uint32_t keep, uint64_t limit)
    : url(u), flags(f), keepCount(keep), sizeLimit(limit) {}

// Copy construction goes through assignment, which sets every field.
LogTarget::LogTarget(const LogTarget& other) { *this = other; }

LogTarget& LogTarget::operator=(const LogTarget& other) {
    url = other.url;
    flags = other.flags;
    keepCount = other.keepCount;
    rotationMode = other.rotationMode;
    sizeLimit = other.sizeLimit;
    nextRotation = other.nextRotation;
    rotationMinute = other.rotationMinute;
    rotationHour = other.rotationHour;
    rotationDay = other.rotationDay == 0 ? 1 : other.rotationDay;
    return *this;
}

}  // namespace vantrel::log
