#pragma once

// The numbers of binary PSF: the layout word the file opens with, the chunk
// ids, the data kinds of type declarations, and big-endian loads. Shared by
// the reader of its sections and the decoder of its swept tables.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace cvn::psf_binary {

// The first word of the file: how its value section is laid out.
constexpr std::uint32_t layout_none = 0;
constexpr std::uint32_t layout_tagged = 512;
constexpr std::uint32_t layout_windowed = 1024;
constexpr std::uint32_t layout_entries = 1280;

// Chunk ids.
constexpr std::uint32_t section_type = 1;
constexpr std::uint32_t section_sweep = 2;
constexpr std::uint32_t section_trace = 3;
constexpr std::uint32_t section_value = 4;
constexpr std::uint32_t section_end = 15;
constexpr std::uint32_t chunk_declaration = 16;
constexpr std::uint32_t chunk_group = 17;
constexpr std::uint32_t chunk_struct_end = 18;
constexpr std::uint32_t chunk_index = 19;
constexpr std::uint32_t chunk_padding = 20;
constexpr std::uint32_t chunk_container = 21;
constexpr std::uint32_t chunk_subcontainer = 22;
constexpr std::uint32_t chunk_prop_string = 33;
constexpr std::uint32_t chunk_prop_int = 34;
constexpr std::uint32_t chunk_prop_float = 35;

// Data kinds of a type declaration.
constexpr std::uint32_t kind_int8 = 1;
constexpr std::uint32_t kind_string = 2;
constexpr std::uint32_t kind_array = 3;
constexpr std::uint32_t kind_int32 = 5;
constexpr std::uint32_t kind_float64 = 11;
constexpr std::uint32_t kind_complex = 12;
constexpr std::uint32_t kind_state = 14;  // a stability state, written as a string
constexpr std::uint32_t kind_struct = 16;

inline std::uint32_t load_u32(const char* p) noexcept {
  std::uint32_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return __builtin_bswap32(word);
}

inline std::uint64_t load_u64(const char* p) noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return __builtin_bswap64(word);
}

inline double load_double(const char* p) noexcept {
  const std::uint64_t bits = load_u64(p);
  double value = 0.0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// What stands at offset, for a message: "word N", or the end of the file.
inline std::string word_at(std::string_view bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return "the end of the file";
  return "word " + std::to_string(load_u32(bytes.data() + offset));
}

// "at byte offset N: expected X, found Y", the tail of every message.
inline std::string expected_at(std::string_view bytes, std::size_t offset, const std::string& expected) {
  return "at byte offset " + std::to_string(offset) + ": expected " + expected + ", found " + word_at(bytes, offset);
}

}  // namespace cvn::psf_binary
