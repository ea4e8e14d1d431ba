#pragma once

#include <stdexcept>

namespace vantrel::utils {

// Base exception of the common library's users; the library's own functions
// report by return value and never throw it.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vantrel::utils
