#include "results/value_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace cvn {
namespace {

// Faults in every page of a range for writing (Linux 5.14); older kernels
// refuse it with EINVAL and the pages fault in on first touch.
#ifndef MADV_POPULATE_WRITE
constexpr int populate_write = 23;
#else
constexpr int populate_write = MADV_POPULATE_WRITE;
#endif

std::size_t round_up(std::size_t bytes, std::size_t unit) noexcept { return (bytes + unit - 1) / unit * unit; }

// Blocks below this many bytes come from the heap, cache-line aligned.
constexpr std::size_t small_bytes = std::size_t{64} << 10;
constexpr std::align_val_t small_alignment{64};

}  // namespace

ValueBlock::ValueBlock(void* mapping, std::size_t mapping_bytes, std::size_t value_count) noexcept
    : mapping_(mapping), mapping_bytes_(mapping_bytes), data_(static_cast<double*>(mapping)),
      value_count_(value_count) {}

ValueBlock::~ValueBlock() {
  if (mapping_ != nullptr && mapping_bytes_ == 0) {
    ::operator delete(mapping_, small_alignment);
  } else if (mapping_ != nullptr) {
    (void)::munmap(mapping_, mapping_bytes_);
  }
}

std::unique_ptr<ValueBlock> ValueBlock::allocate(std::size_t value_count, bool populate) noexcept {
  if (value_count == 0) return std::unique_ptr<ValueBlock>(new (std::nothrow) ValueBlock(nullptr, 0, 0));
  if (value_count > (std::numeric_limits<std::size_t>::max() - 2 * huge_page_bytes) / sizeof(double)) {
    return nullptr;
  }
  const std::size_t bytes = value_count * sizeof(double);
  if (bytes < small_bytes) {
    // A small block from the heap: a mapping of its own would cost two
    // system calls and a page fault, more than reading a small file.
    void* const memory = ::operator new(bytes, small_alignment, std::nothrow);
    if (memory == nullptr) return nullptr;
    auto* block = new (std::nothrow) ValueBlock(memory, 0, value_count);
    if (block == nullptr) ::operator delete(memory, small_alignment);
    return std::unique_ptr<ValueBlock>(block);
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const bool huge = bytes >= huge_page_bytes;
  const std::size_t unit = huge ? huge_page_bytes : page;
  const std::size_t mapping_bytes = round_up(bytes, unit);
  // A huge block is mapped one huge page too large and trimmed to an aligned
  // range: mmap itself aligns only to the base page.
  const std::size_t asked = huge ? mapping_bytes + huge_page_bytes : mapping_bytes;
  void* const mapped = ::mmap(nullptr, asked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  char* start = static_cast<char*>(mapped);
  if (huge) {
    const auto address = reinterpret_cast<std::uintptr_t>(mapped);
    const std::size_t head = round_up(address, huge_page_bytes) - address;
    if (head > 0) (void)::munmap(start, head);
    start += head;
    const std::size_t tail = asked - head - mapping_bytes;
    if (tail > 0) (void)::munmap(start + mapping_bytes, tail);
    // Only a hint: without transparent huge pages the block has base pages.
    (void)::madvise(start, mapping_bytes, MADV_HUGEPAGE);
  }
  if (populate) (void)::madvise(start, mapping_bytes, populate_write);
  auto* block = new (std::nothrow) ValueBlock(start, mapping_bytes, value_count);
  if (block == nullptr) (void)::munmap(start, mapping_bytes);
  return std::unique_ptr<ValueBlock>(block);
}

}  // namespace cvn
