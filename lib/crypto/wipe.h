#pragma once

#include <cstddef>
#include <ranges>
#include <string>
#include <type_traits>
#include <utility>

namespace vantrel::crypto {

// The one way secrets are wiped: overwrites `size` bytes at `data` in a way
// the compiler cannot drop as a dead store (OPENSSL_cleanse).
void wipe(void* data, std::size_t size) noexcept;

// Wipes a string that held a secret and leaves it empty: its whole buffer,
// also what a longer earlier content left beyond its end.
void wipe(std::string& text) noexcept;

// Wipes the bytes of a container of plain values (std::array, std::vector,
// SecretBytes, a span); its size stays.
template <class Bytes>
requires std::ranges::contiguous_range<Bytes> && std::ranges::sized_range<Bytes> &&
    std::is_trivially_copyable_v<std::ranges::range_value_t<Bytes>> &&
    (!std::is_same_v<std::remove_cvref_t<Bytes>, std::string>)void wipe(Bytes&& bytes) noexcept {
    wipe(std::ranges::data(bytes), std::ranges::size(bytes) * sizeof(std::ranges::range_value_t<Bytes>));
}

// Holds a secret (a string or a container of plain values) and wipes it
// when it goes, also when an exception passes.
template <class T>
class Wiped {
public:
    Wiped() = default;
    explicit Wiped(T value) : value_(std::move(value)) {}
    ~Wiped() { wipe(value_); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

    T& get() { return value_; }
    const T& get() const { return value_; }

private:
    T value_;
};

}  // namespace vantrel::crypto
