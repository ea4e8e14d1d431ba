#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/wipe.h"

namespace vantrel::crypto {

// Allocator that wipes every block it hands back, so that passwords, keys and
// connection secrets leave no copy behind, also when a vector grows.
template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }

    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// Bytes that are wiped when freed.
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

}  // namespace vantrel::crypto
