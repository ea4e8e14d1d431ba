/*
 * Wraps one named session property. Values are read with reload() and written with write(), either
 * on the bound session or on one passed in. After each change the text is classified as empty, a
 * 32-bit integer or plain text. status() keeps the result of the last read or write as an
 * HRESULT-style code.
 */
#include "support/session/installer_property.h"

#include <cstdlib>
#include <limits>

namespace vantrel::session {

// Only digits may follow the optional '-': "+5", " 5" and "5.0" fail, while "007" gives 7. The
// running value is capped before the range check, so multiplying by ten never overflows int64.
bool parseBoundedInteger(const std::string& text, int64_t min, int64_t max, int64_t& out) {
    if (text.empty()) return false;
    // A lone '-' is the integer 0, as the installer's own conversion gives.
    std::size_t i = text[0] == '-' ? 1 : 0;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
        if (value > (int64_t{1} << 40)) return false;  // far beyond any bound we take
    }
    if (text[0] == '-') value = -value;
    if (value < min || value > max) return false;
    out = value;
    return true;
}

// With an empty name nothing is read. Without a session the status stays kHandleError and the kind
// stays kNone until a value is set or reloaded.
InstallerProperty::InstallerProperty(std::string name, Session* session) : session_(session), name_(std::move(name)) {
    if (name_.empty()) {
        status_ = kInvalidArgError;
    } else if (session_ != nullptr) {
        reload();
    }
}

// Examples: "" is kEmpty, "42" is kInteger 42, "-" is kInteger 0, and "4294967296" or "4x" are
// kText. integer() is 0 for everything but integers.
void InstallerProperty::classify() {
    integer_ = 0;
    if (value_.empty()) {
        kind_ = PropertyKind::kEmpty;
        return;
    }
    int64_t number = 0;
    // Integers beyond 32 bits are text: they cannot be taken as a number.
    if (parseBoundedInteger(value_, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), number)) {
        kind_ = PropertyKind::kInteger;
        integer_ = static_cast<int32_t>(number);
    } else {
        kind_ = PropertyKind::kText;
    }
}

int32_t InstallerProperty::setValue(const std::string& text) {
    value_ = text;
    classify();
    return 0;
}

void InstallerProperty::setInteger(int32_t value) { setValue(std::to_string(value)); }

int32_t InstallerProperty::setName(const std::string& name) {
    if (name.empty()) return kInvalidArgError;
    name_ = name;
    return 0;
}

// A passed-in session serves only this call and is not bound. If the property cannot be read, the
// value and kind stay as they were and the status becomes 0x80070643.
int32_t InstallerProperty::reload(Session* session) {
    Session* s = session != nullptr ? session : session_;
    if (s == nullptr) {
        status_ = kHandleError;
        return status_;
    }
    if (name_.empty()) {
        status_ = kPointerError;
        return status_;
    }
    const std::optional<std::string> value = s->getProperty(name_);
    if (!value) {
        status_ = hresultFromWin32(1603);
        return status_;
    }
    value_ = *value;
    classify();
    status_ = 0;
    return status_;
}

int32_t InstallerProperty::write(Session* session) {
    Session* s = session != nullptr ? session : session_;
    if (s == nullptr) {
        status_ = kHandleError;
    } else if (name_.empty()) {
        status_ = kPointerError;
    } else {
        // The session's Win32 code is converted to an HRESULT, so 0 stays 0.
        status_ = hresultFromWin32(s->setProperty(name_, value_));
    }
    return status_;
}

std::string InstallerProperty::logText() const { return isSet() ? value_ : std::string(); }

}  // namespace vantrel::session
