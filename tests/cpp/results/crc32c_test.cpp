#include "results/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Known {
  std::string text;
  std::uint32_t crc;
};

// Published check values of CRC-32C (RFC 3720, B.4, and the common "123456789").
TEST(Crc32c, KnownValues) {
  const std::vector<Known> cases = {
      {"", 0x00000000u},
      {"a", 0xC1D04330u},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xff'), 0x62A8AB43u},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.text.size());
    EXPECT_EQ(cvn::crc32c(item.text.data(), item.text.size()), item.crc);
    EXPECT_EQ(cvn::crc32c_portable(item.text.data(), item.text.size()), item.crc);
  }
}

// Split anywhere, at any alignment, the continued CRC is the CRC of the whole; a
// flipped bit anywhere changes it.
TEST(Crc32c, PiecesAndFlippedBits) {
  std::vector<unsigned char> bytes(1031);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131u + 7u);
  const std::uint32_t whole = cvn::crc32c(bytes.data(), bytes.size());
  EXPECT_EQ(cvn::crc32c_portable(bytes.data(), bytes.size()), whole);
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{513},
                          bytes.size()}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(cvn::crc32c(bytes.data() + cut, bytes.size() - cut, cvn::crc32c(bytes.data(), cut)), whole);
  }
  for (std::size_t at : {std::size_t{0}, std::size_t{500}, bytes.size() - 1}) {
    SCOPED_TRACE(at);
    bytes[at] ^= 0x10u;
    EXPECT_NE(cvn::crc32c(bytes.data(), bytes.size()), whole);
    bytes[at] ^= 0x10u;
  }
  EXPECT_EQ(cvn::crc32c(nullptr, 0, 1234u), 1234u);
}

}  // namespace
