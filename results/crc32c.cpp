/*
 * Computes CRC-32C either with the processor's crc32 instruction or one byte at a time through a
 * table built at compile time. Both helpers work on the inverted register; the two public
 * functions invert on the way in and out, which is what lets one call's result be the next call's
 * starting value.
 */
#include "results/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace cvn {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u;  // 0x1EDC6F41, bits reversed

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t crc = byte;
    // The low bit leaves first. Byte 128 shifts down to 1 in seven steps, and the eighth gives
    // kPolynomial itself as its entry.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? kPolynomial : 0u);
    table[byte] = crc;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = make_table();

std::uint32_t crc32c_table(const unsigned char* bytes, std::size_t size, std::uint32_t crc) noexcept {
  for (std::size_t i = 0; i < size; ++i) crc = (crc >> 8) ^ kTable[(crc ^ bytes[i]) & 0xFFu];
  return crc;
}

#if defined(__x86_64__)
// Eight bytes per instruction; the words are copied out with memcpy, since the
// blocks of a segment need not be aligned.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(const unsigned char* bytes, std::size_t size,
                                                              std::uint32_t crc) noexcept {
  std::uint64_t wide = crc;
  while (size >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    wide = _mm_crc32_u64(wide, word);
    bytes += 8;
    size -= 8;
  }
  // The instruction leaves the upper 32 bits zero, so narrowing loses nothing before the last 0 to
  // 7 bytes.
  auto narrow = static_cast<std::uint32_t>(wide);
  while (size > 0) {
    narrow = _mm_crc32_u8(narrow, *bytes);
    ++bytes;
    --size;
  }
  return narrow;
}

// A call made before this is initialized sees false and takes the table, with the same result.
const bool kHaveSse42 = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

std::uint32_t crc32c(const void* data, std::size_t size, std::uint32_t value) noexcept {
  if (size == 0) return value;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::uint32_t crc = ~value;
#if defined(__x86_64__)
  if (kHaveSse42) return ~crc32c_sse42(bytes, size, crc);
#endif
  return ~crc32c_table(bytes, size, crc);
}

std::uint32_t crc32c_portable(const void* data, std::size_t size, std::uint32_t value) noexcept {
  if (size == 0) return value;
  return ~crc32c_table(static_cast<const unsigned char*>(data), size, ~value);
}

}  // namespace cvn
