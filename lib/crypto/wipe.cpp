#include "crypto/wipe.h"

#include <openssl/crypto.h>

namespace vantrel::crypto {

void wipe(void* data, std::size_t size) noexcept {
    if (data && size) OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) noexcept {
    // Within the capacity resize() does not reallocate.
    text.resize(text.capacity());
    wipe(text.data(), text.size());
    text.clear();
}

}  // namespace vantrel::crypto
