#pragma once

#include <fstream>
#include <string>

#include "crypto/secret_bytes.h"

namespace vantrel::vpn_server {

// The password in the file's first line (without the line end), for the
// test programs, which never take a password on the command line. False
// when the file cannot be read.
inline bool readPasswordFile(const std::string& path, crypto::SecretBytes& password) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    password.clear();
    for (int c; (c = in.get()) != EOF && c != '\n' && c != '\r';) password.push_back(static_cast<uint8_t>(c));
    return true;
}

}  // namespace vantrel::vpn_server
