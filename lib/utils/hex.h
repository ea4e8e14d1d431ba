#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel::utils {

// Writes each byte as two lower-case hex digits joined by ":" and a
// terminator: `out` must hold 3 * count bytes (1 when count is 0).
void formatHexColons(char* out, const uint8_t* bytes, std::size_t count);

// Lower-case hex of `bytes` into `buf`. False only for a null or empty buffer;
// when the text does not fit, writes an empty text and returns count == 0.
bool hexEncode(const uint8_t* bytes, std::size_t count, std::size_t size, char* buf);

// Decodes pairs of hex digits into `out` (length / 2 bytes) and returns
// length / 2. Non-hex characters count as 0xFF; an odd last character is ignored.
std::size_t hexDecode(const char* text, std::size_t length, uint8_t* out);

}  // namespace vantrel::utils
