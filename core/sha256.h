#pragma once

// SHA-256 (FIPS 180-4), for the digests that key stored results: a change of
// one byte in a netlist or a file it includes gives another key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cvn {

class Sha256 {
 public:
  Sha256() noexcept;
  // Adds bytes to the message.
  void update(std::string_view bytes) noexcept;
  // The digest as 64 lower-case hex digits. Ends the message: call once.
  [[nodiscard]] std::string hex_digest() noexcept;

 private:
  void compress(const unsigned char* block) noexcept;

  std::array<std::uint32_t, 8> state_{};
  std::array<unsigned char, 64> block_{};
  std::size_t block_size_ = 0;
  std::uint64_t message_bytes_ = 0;
};

}  // namespace cvn
