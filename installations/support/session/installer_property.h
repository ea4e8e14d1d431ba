#pragma once

#include <cstdint>
#include <string>

#include "support/session/session.h"

namespace vantrel::session {

enum class PropertyKind { kNone = 0, kEmpty = 1, kText = 2, kInteger = 3 };

// One named property of an installer session.
class InstallerProperty {
public:
    // Reads the value at once when `session` is given.
    explicit InstallerProperty(std::string name, Session* session = nullptr);

    // Replaces the value and classifies it again (empty: kEmpty). 0.
    int32_t setValue(const std::string& text);
    // Stores the integer as decimal text (kInteger).
    void setInteger(int32_t value);
    // Another name; an empty one is refused with E_INVALIDARG (the value stays).
    int32_t setName(const std::string& name);
    // Reads the value again under the present name (null: the bound session).
    int32_t reload(Session* session = nullptr);
    // Writes the value (an empty one deletes the property); null: the bound
    // session. 0, E_HANDLE, E_POINTER or the installer's error as HRESULT.
    int32_t write(Session* session = nullptr);

    // The value for a log line: the text of a text or an integer, else "".
    std::string logText() const;
    bool isSet() const { return kind_ == PropertyKind::kText || kind_ == PropertyKind::kInteger; }

    const std::string& name() const { return name_; }
    const std::string& value() const { return value_; }
    PropertyKind kind() const { return kind_; }
    int32_t integer() const { return integer_; }
    int32_t status() const { return status_; }

private:
    void classify();

    int32_t status_ = kHandleError;
    Session* session_;
    std::string name_;
    PropertyKind kind_ = PropertyKind::kNone;
    std::string value_;
    int32_t integer_ = 0;
};

// Parses a decimal integer (an optional '-' first, then digits only) within
// [min, max]; false for anything else, including out-of-range values.
bool parseBoundedInteger(const std::string& text, int64_t min, int64_t max, int64_t& out);

}  // namespace vantrel::session
