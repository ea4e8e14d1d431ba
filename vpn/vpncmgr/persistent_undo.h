#pragma once

#include <optional>
#include <string>

#include "crypto/secret_bytes.h"

namespace vantrel::vpncmgr {

// One save of persistent.cfg that can be taken back when what it was made
// for did not happen (the service did not take the answer it was saved
// for). Byte for byte: the file may hold a connection whose password the
// saver never knew (an administrator's).
class PersistentUndo {
public:
    // Reads persistent.cfg before the save (a missing file is remembered as
    // missing); false, with nothing to take back, when it cannot be read.
    bool before();
    // Reads what the save wrote; false, with nothing to take back, when it
    // cannot be read.
    bool after();
    // Puts the bytes read by before() back (root's, 0600, atomically), or
    // removes the file when there was none, but only while the file holds
    // what after() read: a change made since (an administrator's save)
    // stays. Nothing is remembered afterwards. False with `why` (when given)
    // set when nothing was put back.
    bool undo(std::string* why = nullptr);
    void forget();

private:
    bool armed_ = false;
    std::optional<crypto::SecretBytes> before_;  // nullopt: there was no file
    crypto::SecretBytes after_;
};

}  // namespace vantrel::vpncmgr
