#pragma once

// CRC-32C (Castagnoli, the checksum of iSCSI, ext4 metadata and SCTP) of a
// byte range, as the store keeps it per block of vectors. It uses the SSE 4.2
// crc32 instruction where the processor has one and a table otherwise; both
// give the same value.

#include <cstddef>
#include <cstdint>

namespace cvn {

// The CRC-32C of size bytes at data, continuing from value: the CRC of a range
// read in two pieces is crc32c(second, crc32c(first, 0)). crc32c("123456789")
// is 0xE3069283. data may be null when size is 0.
[[nodiscard]] std::uint32_t crc32c(const void* data, std::size_t size, std::uint32_t value = 0) noexcept;

// The same by table lookup alone, what crc32c uses without the instruction (for the tests
// of machines that have it).
[[nodiscard]] std::uint32_t crc32c_portable(const void* data, std::size_t size, std::uint32_t value = 0) noexcept;

}  // namespace cvn
