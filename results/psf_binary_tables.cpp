#include "results/psf_binary_tables.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <utility>

#include "results/psf_binary_layout.h"

namespace cvn {
namespace {

using namespace psf_binary;

// A block with room for capacity points of every column, and where each
// column's values start in it.
PsfTable allocate_table(const std::vector<PsfTableColumn>& columns, std::size_t capacity,
                        std::vector<double*>& destinations) {
  std::vector<std::size_t> first;
  std::size_t doubles = 0;
  for (const PsfTableColumn& column : columns) {
    first.push_back(doubles);
    doubles += capacity * (column.is_complex ? 2 : 1);
  }
  PsfTable table;
  table.block = std::shared_ptr<ValueBlock>(ValueBlock::allocate(doubles, false));
  if (table.block == nullptr) throw std::bad_alloc();
  for (const std::size_t f : first) destinations.push_back(table.block->data() + f);
  return table;
}

void finish(PsfTable& table, const std::vector<PsfTableColumn>& columns, const std::vector<double*>& destinations,
            std::size_t points) {
  for (std::size_t c = 0; c < columns.size(); ++c) {
    table.values.emplace_back(destinations[c], points * (columns[c].is_complex ? 2 : 1));
  }
  table.points = points;
}

Result<PsfTable> error_at(std::string_view bytes, std::size_t offset, const std::string& expected) {
  return make_error<PsfTable>(ResultStatus::PARSE_ERROR, expected_at(bytes, offset, expected));
}

}  // namespace

// The first row fixes the order of the columns; every later row must repeat
// it exactly, which each value's tag is checked against as it goes by. Rows
// have a fixed size, so the loop is a walk over fixed offsets.
Result<PsfTable> decode_tagged_table(std::string_view bytes, std::size_t offset,
                                     const std::vector<PsfTableColumn>& columns) {
  std::unordered_map<std::uint32_t, std::size_t> column_of_id;
  for (std::size_t c = 0; c < columns.size(); ++c) column_of_id[columns[c].id] = c;
  struct Slot {
    std::uint64_t tag;   // the DECLARATION id and the column id, as one big-endian word
    std::size_t column;  // into columns
    std::size_t value_offset;  // in the row
  };
  std::vector<Slot> slots;
  std::vector<bool> seen(columns.size(), false);
  std::size_t row_bytes = 0;
  std::size_t probe = offset;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (probe > bytes.size() || bytes.size() - probe < 8) break;  // a file cut inside its first row
    const std::uint32_t chunk = load_u32(bytes.data() + probe);
    if (chunk != chunk_declaration) {
      if (c == 0 && chunk == section_end) break;  // no rows at all
      return error_at(bytes, probe, "the value of column " + columns[c].name);
    }
    const std::uint32_t id = load_u32(bytes.data() + probe + 4);
    const auto found = column_of_id.find(id);
    if (found == column_of_id.end() || seen[found->second]) {
      return error_at(bytes, probe + 4, "the id of a column not yet in the row");
    }
    seen[found->second] = true;
    slots.push_back({(std::uint64_t{chunk_declaration} << 32) | id, found->second, row_bytes + 8});
    const std::size_t width = columns[found->second].is_complex ? 16 : 8;
    row_bytes += 8 + width;
    probe += 8 + width;
  }
  const std::size_t capacity = slots.size() == columns.size() ? (bytes.size() - offset) / row_bytes : 0;
  std::vector<double*> destinations;
  PsfTable table = allocate_table(columns, capacity, destinations);

  std::size_t rows = 0;
  const char* p = bytes.data() + offset;
  while (rows < capacity) {
    if (load_u32(p) == section_end) break;
    for (const Slot& slot : slots) {
      const char* value = p + slot.value_offset;
      if (load_u64(value - 8) != slot.tag) {
        return error_at(bytes, static_cast<std::size_t>(value - 8 - bytes.data()),
                        "the value of column " + columns[slot.column].name + " in row " + std::to_string(rows));
      }
      double* out = destinations[slot.column];
      if (columns[slot.column].is_complex) {
        out[2 * rows] = load_double(value);
        out[2 * rows + 1] = load_double(value + 8);
      } else {
        out[rows] = load_double(value);
      }
    }
    p += row_bytes;
    ++rows;
  }
  finish(table, columns, destinations, rows);
  table.end_offset = static_cast<std::size_t>(p - bytes.data());
  // Anything but END after the last whole row is a row cut short.
  table.complete = bytes.size() - table.end_offset >= 4 && load_u32(p) == section_end;
  return make_ok(std::move(table));
}

// A block: DECLARATION, a 16-bit window and a 16-bit count, then each column's
// window slots (count of them used) with an 8-byte separator between columns.
// CONTAINER_PADDING may stand before any block. A first pass finds the blocks
// and the points, a second copies each column's run of every block.
Result<PsfTable> decode_windowed_table(std::string_view bytes, std::size_t offset,
                                       const std::vector<PsfTableColumn>& columns) {
  const std::size_t n = columns.size();
  struct Block {
    std::size_t data;  // offset of the first column's first value
    std::size_t window;
    std::size_t count;  // complete points in the block
  };
  std::vector<Block> blocks;
  std::size_t points = 0;
  std::size_t at = offset;
  bool cut = false;
  bool complete = false;
  while (!cut) {
    while (bytes.size() - at >= 8 && load_u32(bytes.data() + at) == chunk_padding) {
      const std::size_t padding = load_u32(bytes.data() + at + 4);
      if (padding > bytes.size() - at - 8) break;
      at += 8 + padding;
    }
    if (bytes.size() - at < 4) break;
    const std::uint32_t chunk = load_u32(bytes.data() + at);
    if (chunk == section_end) {
      complete = true;
      break;
    }
    // Cut inside a block's header, or inside a padding.
    if (bytes.size() - at < 8 || chunk == chunk_padding) break;
    if (chunk != chunk_declaration) return error_at(bytes, at, "a block of values or the end of the values");
    const std::uint32_t sizes = load_u32(bytes.data() + at + 4);
    const std::size_t window = sizes >> 16;
    std::size_t count = sizes & 0xffffU;
    if (window == 0 || count > window) {
      return error_at(bytes, at + 4, "a block's window and a count of at most that many points");
    }
    const std::size_t data = at + 8;
    const std::size_t column_bytes = window * 8 + 8;
    const std::size_t block_bytes = n * column_bytes - 8;
    if (bytes.size() - data < block_bytes) {
      // A block cut short: its points that every column holds.
      const std::size_t last_column = data + (n - 1) * column_bytes;
      const std::size_t in_last = last_column < bytes.size() ? (bytes.size() - last_column) / 8 : 0;
      count = std::min(count, in_last);
      cut = true;
    }
    blocks.push_back({data, window, count});
    points += count;
    at = cut ? bytes.size() : data + block_bytes;
  }
  std::vector<double*> destinations;
  PsfTable table = allocate_table(columns, points, destinations);
  std::size_t done = 0;
  for (const Block& block : blocks) {
    for (std::size_t c = 0; c < n; ++c) {
      const char* run = bytes.data() + block.data + c * (block.window * 8 + 8);
      double* out = destinations[c] + done;
      for (std::size_t i = 0; i < block.count; ++i) out[i] = load_double(run + 8 * i);
    }
    done += block.count;
  }
  finish(table, columns, destinations, points);
  table.end_offset = at;
  table.complete = complete;
  return make_ok(std::move(table));
}

}  // namespace cvn
