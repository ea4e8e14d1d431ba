#pragma once

#include "utils/exception.h"

namespace vantrel::auth {

// Thrown only while an NTLM client is created and its provider cannot load.
class Exception : public utils::Exception {
public:
    using utils::Exception::Exception;
};

}  // namespace vantrel::auth
