#pragma once

namespace vantrel::utils {

// Deleter for C library objects held in unique_ptr, freed by their own function:
//   using SslCtxPtr = std::unique_ptr<SSL_CTX, CDeleter<SSL_CTX_free>>;
template <auto Free>
struct CDeleter {
    void operator()(auto* p) const { Free(p); }
};

}  // namespace vantrel::utils
