#include "results/psf_binary_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "results/mapped_file.h"
#include "results/one_line_text.h"

namespace cvn {
namespace {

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

// Structs inside structs deeper than this are taken for damage: Spectre nests
// none, and the bound keeps a hostile file from exhausting the stack.
constexpr int max_struct_depth = 16;

constexpr char trailer_magic[] = "Clarissa";

std::uint32_t load_u32(const char* p) noexcept {
  std::uint32_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return __builtin_bswap32(word);
}

std::uint64_t load_u64(const char* p) noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return __builtin_bswap64(word);
}

double load_double(const char* p) noexcept {
  const std::uint64_t bits = load_u64(p);
  double value = 0.0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// n big-endian doubles from p, in host order to out.
void copy_doubles(const char* p, std::size_t n, double* out) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = load_double(p + 8 * i);
}

struct Type {
  std::string name;
  std::uint32_t kind = 0;
  std::uint32_t element_kind = 0;  // arrays
  std::vector<Type> members;       // structs, in declaration order
};

struct Declaration {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t type_id = 0;
};

// Thrown inside the reader only, to unwind to read_psf_binary_bytes from any
// depth; the caller turns it into a Result.
struct Failure {
  std::string message;
};
struct Cut {  // the bytes end where more were needed
  std::size_t offset;
  std::size_t needed;
};

class Reader {
 public:
  Reader(std::string_view bytes, const std::string& source) : bytes_(bytes), source_(source) {}

  PsfFile read();

 private:
  // Cursor primitives: each checks that the bytes are there.
  [[nodiscard]] std::size_t left() const noexcept { return bytes_.size() - at_; }
  void need(std::size_t n) const {
    if (left() < n) throw Cut{at_, n};
  }
  std::uint32_t u32() {
    need(4);
    const std::uint32_t word = load_u32(bytes_.data() + at_);
    at_ += 4;
    return word;
  }
  [[nodiscard]] std::uint32_t peek_u32() const {
    need(4);
    return load_u32(bytes_.data() + at_);
  }
  [[nodiscard]] bool next_is(std::uint32_t chunk) const { return left() >= 4 && peek_u32() == chunk; }
  double f64() {
    need(8);
    const double value = load_double(bytes_.data() + at_);
    at_ += 8;
    return value;
  }
  std::string str() {
    const std::uint32_t length = u32();
    const std::size_t padded = (std::size_t{length} + 3) / 4 * 4;
    need(padded);
    std::string text(bytes_.data() + at_, length);
    at_ += padded;
    return text;
  }
  void skip(std::size_t n) {
    need(n);
    at_ += n;
  }
  [[noreturn]] void fail(std::size_t offset, const std::string& expected) const {
    std::string found = "the end of the file";
    if (offset + 4 <= bytes_.size()) found = "word " + std::to_string(load_u32(bytes_.data() + offset));
    throw Failure{source_ + ": at byte offset " + std::to_string(offset) + ": expected " + expected + ", found " +
                  found};
  }
  void expect(std::uint32_t chunk, const char* what) {
    const std::size_t offset = at_;
    if (u32() != chunk) fail(offset, what);
  }

  std::vector<PsfProperty> properties();
  void skip_properties();
  void skip_string() {
    const std::uint32_t length = u32();
    skip((std::size_t{length} + 3) / 4 * 4);
  }
  Type read_type_declaration(int depth, std::uint32_t* id);
  Declaration read_declaration();
  void skip_indexes_and_padding();
  void read_types();
  void read_sweep();
  void read_traces();
  void read_values(std::uint32_t layout);
  PsfValue value_of(const Type& type, int depth);
  const Type& type_of(std::uint32_t type_id, std::size_t offset) const;
  void read_entries();
  void read_tagged();
  void read_windowed();
  void make_columns(const std::vector<Declaration>& order, std::size_t capacity_points,
                    std::vector<double*>& destinations);
  void finish_columns(std::size_t points);
  void check_end();

  std::string_view bytes_;
  const std::string& source_;
  std::size_t at_ = 0;
  PsfFile file_;
  std::unordered_map<std::uint32_t, Type> types_;
  std::vector<Declaration> sweeps_;
  std::vector<Declaration> traces_;  // group members flattened
  std::shared_ptr<ValueBlock> block_;
  std::vector<std::size_t> column_first_;  // of each column, in doubles into block_
  bool values_complete_ = false;           // the value section ended by its own rules
  const char* section_ = "header";         // for messages about a cut file
};

std::vector<PsfProperty> Reader::properties() {
  std::vector<PsfProperty> list;
  while (left() >= 4) {
    const std::uint32_t chunk = peek_u32();
    if (chunk != chunk_prop_string && chunk != chunk_prop_int && chunk != chunk_prop_float) break;
    at_ += 4;
    PsfProperty property;
    property.name = str();
    if (chunk == chunk_prop_string) {
      property.kind = PsfProperty::Kind::STRING;
      property.text = str();
    } else if (chunk == chunk_prop_int) {
      property.kind = PsfProperty::Kind::INT;
      property.integer = static_cast<std::int32_t>(u32());
    } else {
      property.kind = PsfProperty::Kind::FLOAT;
      property.number = f64();
    }
    list.push_back(std::move(property));
  }
  return list;
}

// The annotations of types and declarations (units, tolerances) are not
// kept: passing over them without making their strings is most of the time a
// small file takes.
void Reader::skip_properties() {
  while (left() >= 4) {
    const std::uint32_t chunk = peek_u32();
    if (chunk != chunk_prop_string && chunk != chunk_prop_int && chunk != chunk_prop_float) return;
    at_ += 4;
    skip_string();
    if (chunk == chunk_prop_string) {
      skip_string();
    } else {
      skip(chunk == chunk_prop_int ? 4 : 8);
    }
  }
}

Type Reader::read_type_declaration(int depth, std::uint32_t* id) {
  if (depth > max_struct_depth) fail(at_, "a struct nested at most " + std::to_string(max_struct_depth) + " deep");
  expect(chunk_declaration, "a type declaration");
  const std::uint32_t type_id = u32();
  if (id != nullptr) *id = type_id;
  Type type;
  type.name = str();
  type.element_kind = u32();
  const std::size_t kind_offset = at_;
  type.kind = u32();
  switch (type.kind) {
    case kind_int8:
    case kind_int32:
    case kind_float64:
    case kind_complex:
    case kind_string:
      break;
    case kind_state:
      (void)u32();  // a word of unknown meaning that this kind carries
      break;
    case kind_array:
      if (type.element_kind == kind_array || type.element_kind == kind_struct || type.element_kind == 0) {
        fail(kind_offset - 4, "the element kind of an array (a number, a complex or a string)");
      }
      break;
    case kind_struct:
      while (!next_is(chunk_struct_end)) type.members.push_back(read_type_declaration(depth + 1, nullptr));
      at_ += 4;
      break;
    default:
      fail(kind_offset, "a data kind (1 int8, 2 string, 3 array, 5 int32, 11 float64, 12 complex, 16 struct)");
  }
  skip_properties();
  return type;
}

Declaration Reader::read_declaration() {
  Declaration result;
  result.id = u32();
  result.name = str();
  result.type_id = u32();
  skip_properties();
  return result;
}

void Reader::skip_indexes_and_padding() {
  while (left() >= 4) {
    const std::uint32_t chunk = peek_u32();
    if (chunk != chunk_index && chunk != chunk_padding) return;
    at_ += 4;
    skip(u32());
  }
}

void Reader::read_types() {
  section_ = "TYPE section";
  expect(chunk_container, "the TYPE section's container");
  (void)u32();
  if (next_is(chunk_subcontainer)) skip(8);
  while (next_is(chunk_declaration)) {
    std::uint32_t id = 0;
    Type type = read_type_declaration(0, &id);
    types_[id] = std::move(type);
  }
  skip_indexes_and_padding();
}

void Reader::read_sweep() {
  section_ = "SWEEP section";
  expect(chunk_container, "the SWEEP section's container");
  (void)u32();
  while (next_is(chunk_declaration)) {
    at_ += 4;
    sweeps_.push_back(read_declaration());
  }
  if (sweeps_.size() > 1) fail(at_, "one sweep variable");
  skip_indexes_and_padding();
}

void Reader::read_traces() {
  section_ = "TRACE section";
  expect(chunk_container, "the TRACE section's container");
  (void)u32();
  if (next_is(chunk_subcontainer)) skip(8);
  while (left() >= 4) {
    const std::uint32_t chunk = peek_u32();
    if (chunk == chunk_declaration) {
      at_ += 4;
      traces_.push_back(read_declaration());
    } else if (chunk == chunk_group) {
      at_ += 4;
      (void)u32();    // the group's id
      skip_string();  // its name: a packaging, its members are the traces
      const std::uint32_t members = u32();
      for (std::uint32_t m = 0; m < members; ++m) {
        expect(chunk_declaration, "a member of a trace group");
        traces_.push_back(read_declaration());
      }
    } else {
      break;
    }
  }
  skip_indexes_and_padding();
}

const Type& Reader::type_of(std::uint32_t type_id, std::size_t offset) const {
  const auto found = types_.find(type_id);
  if (found == types_.end()) fail(offset, "the id of a declared type");
  return found->second;
}

PsfValue Reader::value_of(const Type& type, int depth) {
  PsfValue value;
  switch (type.kind) {
    case kind_int8:
      value.kind = PsfValue::Kind::INT;
      // A signed byte in the last byte of a four-byte slot.
      value.integer = static_cast<std::int8_t>(static_cast<std::uint8_t>(u32() & 0xffU));
      break;
    case kind_int32:
      value.kind = PsfValue::Kind::INT;
      value.integer = static_cast<std::int32_t>(u32());
      break;
    case kind_float64:
      value.kind = PsfValue::Kind::FLOAT;
      value.real = f64();
      break;
    case kind_complex:
      value.kind = PsfValue::Kind::COMPLEX;
      value.real = f64();
      value.imag = f64();
      break;
    case kind_string:
    case kind_state:
      value.kind = PsfValue::Kind::STRING;
      value.text = str();
      break;
    case kind_array: {
      // Never seen written by Spectre in binary: read as a count and the
      // elements, the shape its ASCII twin has.
      value.kind = PsfValue::Kind::ARRAY;
      const std::uint32_t count = u32();
      if (count > left() / 4) fail(at_ - 4, "an array length within the file");
      Type element;
      element.kind = type.element_kind;
      for (std::uint32_t i = 0; i < count; ++i) value.items.push_back(value_of(element, depth + 1));
      break;
    }
    case kind_struct:
      value.kind = PsfValue::Kind::STRUCT;
      for (const Type& member : type.members) {
        value.field_names.push_back(member.name);
        value.items.push_back(value_of(member, depth + 1));
      }
      break;
    default:
      fail(at_, "a value of a known kind");
  }
  return value;
}

void Reader::read_entries() {
  if (next_is(chunk_subcontainer)) skip(8);
  while (next_is(chunk_declaration)) {
    at_ += 4;
    PsfEntry entry;
    (void)u32();  // the entry's id
    entry.name = str();
    const std::size_t type_offset = at_;
    const std::uint32_t type_id = u32();
    const Type& type = type_of(type_id, type_offset);
    entry.type_name = type.name;
    entry.value = value_of(type, 0);
    entry.properties = properties();
    file_.entries.push_back(std::move(entry));
  }
  skip_indexes_and_padding();
  values_complete_ = true;
}

// The columns in order (the sweep variable first), in one block with room for
// capacity_points each; destinations gets where each column's values go.
void Reader::make_columns(const std::vector<Declaration>& order, std::size_t capacity_points,
                          std::vector<double*>& destinations) {
  std::size_t doubles = 0;
  for (const Declaration& declared : order) {
    const Type& type = type_of(declared.type_id, at_);
    if (type.kind != kind_float64 && type.kind != kind_complex) {
      fail(at_, "swept columns of float64 or complex values (" + declared.name + " is of type " + type.name + ")");
    }
    PsfColumn column;
    column.name = declared.name;
    column.type_name = type.name;
    column.is_complex = type.kind == kind_complex;
    column_first_.push_back(doubles);
    doubles += capacity_points * (column.is_complex ? 2 : 1);
    file_.columns.push_back(std::move(column));
  }
  block_ = std::shared_ptr<ValueBlock>(ValueBlock::allocate(doubles, false));
  if (block_ == nullptr) throw std::bad_alloc();
  for (const std::size_t first : column_first_) destinations.push_back(block_->data() + first);
}

void Reader::finish_columns(std::size_t points) {
  for (std::size_t c = 0; c < file_.columns.size(); ++c) {
    PsfColumn& column = file_.columns[c];
    column.values = std::span<const double>(block_->data() + column_first_[c], points * (column.is_complex ? 2 : 1));
  }
  file_.points = points;
  file_.block = block_;
}

// A row: each column's id after the DECLARATION id, then its value (8 bytes,
// 16 complex). The first row fixes the order of the columns; every later row
// must repeat it exactly, which each value's tag is checked against.
void Reader::read_tagged() {
  std::vector<Declaration> columns = sweeps_;
  columns.insert(columns.end(), traces_.begin(), traces_.end());
  if (sweeps_.empty()) fail(at_, "a SWEEP section before a table of values");
  std::unordered_map<std::uint32_t, std::size_t> column_of_id;
  for (std::size_t c = 0; c < columns.size(); ++c) column_of_id[columns[c].id] = c;

  struct Slot {
    std::uint64_t tag;   // the DECLARATION id and the column id, as one big-endian word
    std::size_t column;  // into columns
    bool is_complex;
  };
  const std::size_t first_row = at_;
  std::vector<Slot> slots;
  std::vector<bool> seen(columns.size(), false);
  std::size_t row_bytes = 0;
  std::size_t probe = at_;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (probe > bytes_.size() || bytes_.size() - probe < 8) break;  // a file cut inside its first row
    const std::uint32_t chunk = load_u32(bytes_.data() + probe);
    if (chunk != chunk_declaration) {
      if (c == 0 && chunk == section_end) break;  // no rows at all
      fail(probe, "the value of column " + columns[c].name);
    }
    const std::uint32_t id = load_u32(bytes_.data() + probe + 4);
    const auto found = column_of_id.find(id);
    if (found == column_of_id.end() || seen[found->second]) fail(probe + 4, "the id of a column not yet in the row");
    seen[found->second] = true;
    const bool is_complex = type_of(columns[found->second].type_id, probe + 4).kind == kind_complex;
    slots.push_back({(std::uint64_t{chunk_declaration} << 32) | id, found->second, is_complex});
    const std::size_t width = is_complex ? 16 : 8;
    row_bytes += 8 + width;
    probe += 8 + width;
  }

  const std::size_t capacity = slots.size() == columns.size() ? (bytes_.size() - first_row) / row_bytes : 0;
  std::vector<double*> destinations;
  make_columns(columns, capacity, destinations);
  std::vector<double*> slot_out;
  std::vector<std::size_t> slot_offset;
  std::size_t offset = 0;
  for (const Slot& slot : slots) {
    slot_out.push_back(destinations[slot.column]);
    slot_offset.push_back(offset + 8);
    offset += 8 + (slot.is_complex ? 16 : 8);
  }

  std::size_t rows = 0;
  const char* p = bytes_.data() + first_row;
  while (rows < capacity) {
    if (load_u32(p) == section_end) break;
    for (std::size_t s = 0; s < slots.size(); ++s) {
      const char* value = p + slot_offset[s];
      if (load_u64(value - 8) != slots[s].tag) {
        fail(static_cast<std::size_t>(value - 8 - bytes_.data()),
             "the value of column " + columns[slots[s].column].name + " in row " + std::to_string(rows));
      }
      if (slots[s].is_complex) {
        slot_out[s][2 * rows] = load_double(value);
        slot_out[s][2 * rows + 1] = load_double(value + 8);
      } else {
        slot_out[s][rows] = load_double(value);
      }
    }
    p += row_bytes;
    ++rows;
  }
  at_ = static_cast<std::size_t>(p - bytes_.data());
  finish_columns(rows);
  // Anything but END after the last whole row is a row cut short.
  values_complete_ = left() >= 4 && peek_u32() == section_end;
}

// A block: DECLARATION, a 16-bit window and a 16-bit count, then each column's
// window slots (count of them used) with an 8-byte separator between columns.
// CONTAINER_PADDING may stand before any block.
void Reader::read_windowed() {
  std::vector<Declaration> columns = sweeps_;
  columns.insert(columns.end(), traces_.begin(), traces_.end());
  if (sweeps_.empty()) fail(at_, "a SWEEP section before a table of values");
  for (const Declaration& column : columns) {
    if (type_of(column.type_id, at_).kind != kind_float64) {
      fail(at_, "float64 columns in a windowed table (" + column.name + " is not)");
    }
  }
  const std::size_t n = columns.size();
  struct Block {
    std::size_t data;  // offset of the first column's first value
    std::size_t window;
    std::size_t count;  // complete points in the block
  };
  std::vector<Block> blocks;
  std::size_t points = 0;
  bool cut = false;
  while (!cut) {
    while (next_is(chunk_padding) && left() >= 8) {
      const std::size_t padding = load_u32(bytes_.data() + at_ + 4);
      if (padding > left() - 8) break;
      at_ += 8 + padding;
    }
    if (left() < 4) break;
    const std::uint32_t chunk = peek_u32();
    if (chunk == section_end) {
      values_complete_ = true;
      break;
    }
    if (chunk != chunk_declaration) fail(at_, "a block of values or the end of the values");
    if (left() < 8) break;
    const std::uint32_t sizes = load_u32(bytes_.data() + at_ + 4);
    const std::size_t window = sizes >> 16;
    std::size_t count = sizes & 0xffffU;
    if (window == 0 || count > window) fail(at_ + 4, "a block's window and a count of at most that many points");
    const std::size_t data = at_ + 8;
    const std::size_t column_bytes = window * 8 + 8;
    const std::size_t block_bytes = n * column_bytes - 8;
    if (bytes_.size() - data < block_bytes) {
      // A block cut short: its points that every column holds.
      const std::size_t last_column = data + (n - 1) * column_bytes;
      const std::size_t in_last = last_column < bytes_.size() ? (bytes_.size() - last_column) / 8 : 0;
      count = std::min(count, in_last);
      cut = true;
    }
    blocks.push_back({data, window, count});
    points += count;
    at_ = cut ? bytes_.size() : data + block_bytes;
  }
  std::vector<double*> destinations;
  make_columns(columns, points, destinations);
  std::size_t done = 0;
  for (const Block& block : blocks) {
    for (std::size_t c = 0; c < n; ++c) {
      copy_doubles(bytes_.data() + block.data + c * (block.window * 8 + 8), block.count, destinations[c] + done);
    }
    done += block.count;
  }
  finish_columns(points);
}

void Reader::read_values(std::uint32_t layout) {
  section_ = "VALUE section";
  expect(chunk_container, "the VALUE section's container");
  (void)u32();
  if (layout == layout_entries) {
    read_entries();
  } else if (layout == layout_tagged) {
    read_tagged();
  } else if (layout == layout_windowed) {
    read_windowed();
  } else {
    fail(0, "a layout with values (512, 1024 or 1280)");
  }
}

// END, then the table of contents, "Clarissa" and the table's offset: the
// mark that the writer finished the file.
void Reader::check_end() {
  if (!next_is(section_end)) {
    file_.truncated = true;
    return;
  }
  // Newer writers pad the file after the trailer, so it is looked for, not
  // expected at the very end.
  const std::string_view magic(trailer_magic, sizeof trailer_magic - 1);
  const std::size_t found = bytes_.find(magic, at_ + 4);
  if (found == std::string_view::npos || bytes_.size() - found < magic.size() + 4) file_.truncated = true;
}

PsfFile Reader::read() {
  try {
    const std::uint32_t layout = u32();
    if (layout != layout_none && layout != layout_tagged && layout != layout_windowed && layout != layout_entries) {
      fail(0, "the layout word of binary PSF (0, 512, 1024 or 1280)");
    }
    expect(chunk_container, "the header's container");
    (void)u32();
    file_.header = properties();
    std::uint32_t last_section = 0;
    while (left() >= 4) {
      const std::size_t offset = at_;
      const std::uint32_t section = u32();
      if (section == section_end) {
        at_ = offset;
        values_complete_ = true;
        break;
      }
      if (section <= last_section || section > section_value) {
        fail(offset, "a section after the " + std::string(section_) + " (1 TYPE, 2 SWEEP, 3 TRACE, 4 VALUE, 15 END)");
      }
      last_section = section;
      if (section == section_type) {
        read_types();
      } else if (section == section_sweep) {
        read_sweep();
      } else if (section == section_trace) {
        read_traces();
      } else {
        read_values(layout);
        break;
      }
    }
    if (!sweeps_.empty()) file_.sweep = sweeps_.front().name;
    if (last_section != section_value && !values_complete_) {
      throw Failure{source_ + ": the file ends at byte offset " + std::to_string(at_) + " in its " + section_ +
                    ", before its values"};
    }
    if (!values_complete_) {
      file_.truncated = true;
    } else {
      check_end();
    }
    const PsfProperty* announced = file_.header_field("PSF sweep points");
    if (announced != nullptr && announced->kind == PsfProperty::Kind::INT && !file_.columns.empty() &&
        std::cmp_less(file_.points, announced->integer)) {
      file_.truncated = true;
    }
    return std::move(file_);
  } catch (const Cut& cut) {
    if (section_ == std::string_view("VALUE section")) {
      // An entry cut short: the entries before it are complete.
      file_.truncated = true;
      if (!sweeps_.empty()) file_.sweep = sweeps_.front().name;
      return std::move(file_);
    }
    throw Failure{source_ + ": the file ends at byte offset " + std::to_string(bytes_.size()) + " inside its " +
                  section_ + ", where " + std::to_string(cut.needed) + " more bytes were expected at byte offset " +
                  std::to_string(cut.offset)};
  }
}

}  // namespace

bool looks_like_psf_binary(std::string_view bytes) noexcept {
  if (bytes.size() < 8) return false;
  const std::uint32_t layout = load_u32(bytes.data());
  return (layout == layout_none || layout == layout_tagged || layout == layout_windowed ||
          layout == layout_entries) &&
         load_u32(bytes.data() + 4) == chunk_container;
}

Result<PsfFile> read_psf_binary_bytes(std::string_view bytes, const std::string& source_name) noexcept {
  try {
    Reader reader(bytes, source_name);
    return make_ok(reader.read());
  } catch (const Failure& failure) {
    return make_error<PsfFile>(ResultStatus::PARSE_ERROR, one_line(failure.message));
  } catch (const std::bad_alloc&) {
    return make_error<PsfFile>(ResultStatus::PARSE_ERROR, source_name + ": out of memory for its values");
  }
}

Result<PsfFile> read_psf_binary(const std::string& path) noexcept {
  Result<MappedFile> mapped = MappedFile::open(path);
  if (!mapped.ok()) return make_error<PsfFile>(mapped.status, std::move(mapped.message));
  return read_psf_binary_bytes(mapped.data.bytes(), path);
}

}  // namespace cvn
