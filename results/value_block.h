#pragma once

// One block of memory for the values of a whole plot, its vectors side by
// side. A block under 64 KiB comes from the heap. A large block is an anonymous mapping aligned to 2 MiB and marked for
// transparent huge pages before it is first touched: tens of megabytes of
// fresh memory then cost a few dozen page faults instead of thousands, which
// is most of the time a reader takes on data from the page cache. Freed with
// the block.

#include <cstddef>
#include <memory>

namespace cvn {

class ValueBlock {
 public:
  // Blocks from this size on are aligned to 2 MiB and asked for huge pages.
  static constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

  // A block of value_count doubles (uninitialised), or nullptr when there is
  // no memory for it. populate faults every page in at once (one call into
  // the kernel instead of a fault per page) where the kernel can.
  [[nodiscard]] static std::unique_ptr<ValueBlock> allocate(std::size_t value_count, bool populate) noexcept;

  ~ValueBlock();
  ValueBlock(const ValueBlock&) = delete;
  ValueBlock& operator=(const ValueBlock&) = delete;

  [[nodiscard]] double* data() noexcept { return data_; }
  [[nodiscard]] const double* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return value_count_; }

 private:
  ValueBlock(void* mapping, std::size_t mapping_bytes, std::size_t value_count) noexcept;

  void* mapping_ = nullptr;
  std::size_t mapping_bytes_ = 0;  // 0 for a block from the heap
  double* data_ = nullptr;
  std::size_t value_count_ = 0;
};

}  // namespace cvn
