/*
 * Turns the bytes of a binary PSF file into a PsfFile in one forward pass. A single cursor walks
 * the sections: type declarations fill a map by id, sweep and trace declarations refer to those
 * ids, and the value section resolves them, either entry by entry or by handing the columns to the
 * table decoders. Sections have to come in ascending id order because values can be sized only
 * from the types and declarations before them. Malformed bytes and bytes that run out travel as
 * two different exceptions, since running out inside the values still gives a usable, truncated
 * result.
 */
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
#include "results/psf_binary_layout.h"
#include "results/psf_binary_tables.h"

namespace cvn {
namespace {

using namespace psf_binary;

// Structs inside structs deeper than this are taken for damage: Spectre nests
// none, and the bound keeps a hostile file from exhausting the stack.
constexpr int max_struct_depth = 16;

// The array also holds a terminating zero, so check_end takes sizeof minus one, 8 bytes, for its
// search.
constexpr char trailer_magic[] = "Clarissa";

// A tree held by value: a struct owns its members' types, which are not entered in the reader's
// map, and the ids of members are dropped.
struct Type {
  std::string name;
  std::uint32_t kind = 0;
  std::uint32_t element_kind = 0;  // arrays
  std::vector<Type> members;       // structs, in declaration order
};

// The type id is stored unresolved; one that names no type is reported only when a table of values
// needs it.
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
// Kept apart from Failure because its outcome depends on where it happens: in the VALUE section
// read() returns what it has as truncated, elsewhere it becomes a Failure.
struct Cut {  // the bytes end where more were needed
  std::size_t offset;
  std::size_t needed;
};

// Good for one read(), which moves file_ out. It holds a view of the bytes and a reference to the
// source name, so both must outlive it.
class Reader {
 public:
  Reader(std::string_view bytes, const std::string& source) : bytes_(bytes), source_(source) {}

  PsfFile read();

 private:
  // Cursor primitives: each checks that the bytes are there.
  [[nodiscard]] std::size_t left() const noexcept { return bytes_.size() - at_; }
  // Compares with what is left instead of adding n to at_, so a huge n cannot wrap around. The
  // offset thrown is where the missing bytes would begin.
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
  // False at the end of the bytes instead of throwing, so it can test for optional chunks; the
  // word itself stays unread.
  [[nodiscard]] bool next_is(std::uint32_t chunk) const { return left() >= 4 && peek_u32() == chunk; }
  double f64() {
    need(8);
    const double value = load_double(bytes_.data() + at_);
    at_ += 8;
    return value;
  }
  // The length counts the text without its padding: a length of 5 consumes (5 + 3) / 4 * 4 = 8
  // bytes and keeps 5. The bounds check comes before the string is made, so a damaged length
  // cannot ask for more memory than the file has bytes.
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
  // Takes the offset explicitly because the cursor has often moved past the offending word by the
  // time it is judged.
  [[noreturn]] void fail(std::size_t offset, const std::string& expected) const {
    throw Failure{source_ + ": " + expected_at(bytes_, offset, expected)};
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
  void read_table(bool windowed);
  void check_end();

  std::string_view bytes_;
  const std::string& source_;
  // Never beyond bytes_.size(), or left() would wrap to a huge number and the checks in need()
  // would pass. Code that adds to it directly must have peeked at those bytes first.
  std::size_t at_ = 0;
  PsfFile file_;
  std::unordered_map<std::uint32_t, Type> types_;
  std::vector<Declaration> sweeps_;
  std::vector<Declaration> traces_;  // group members flattened
  // Also set when END comes without a VALUE section, as nothing is missing then.
  bool values_complete_ = false;           // the value section ended by its own rules
  // More than message text: read() compares it with "VALUE section" to tell a truncated file from
  // a damaged one, so the two spellings must stay the same.
  const char* section_ = "header";         // for messages about a cut file
};

// Stops in front of the first chunk that is not a property and leaves it for the caller.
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
      // The cast restores the sign: the word 0xffffffff becomes -1.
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
  // Must step over exactly the bytes properties() would read, or whatever follows is read from the
  // wrong place.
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

// Calls itself for the members of a struct, passing a null id since members are not looked up by
// id. The element kind stands before the data kind and is read for each type, whatever its kind.
Type Reader::read_type_declaration(int depth, std::uint32_t* id) {
  // The outermost type has depth 0, so depth 16 is still accepted and 17 fails.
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
      // value_of builds an array's element type from the kind alone, with no members or element
      // kind of its own, so nested arrays and structs could not be read. The offset reported is
      // that of the element kind, one word before the data kind.
      if (type.element_kind == kind_array || type.element_kind == kind_struct || type.element_kind == 0) {
        fail(kind_offset - 4, "the element kind of an array (a number, a complex or a string)");
      }
      break;
    case kind_struct:
      while (!next_is(chunk_struct_end)) type.members.push_back(read_type_declaration(depth + 1, nullptr));
      // The loop ends only on a struct end that next_is has seen, so these four bytes exist. If
      // the bytes run out first, the recursive call throws Cut instead of looping forever.
      at_ += 4;
      break;
    default:
      fail(kind_offset, "a data kind (1 int8, 2 string, 3 array, 5 int32, 11 float64, 12 complex, 16 struct)");
  }
  skip_properties();
  return type;
}

// The caller has already consumed the DECLARATION id.
Declaration Reader::read_declaration() {
  Declaration result;
  result.id = u32();
  result.name = str();
  result.type_id = u32();
  skip_properties();
  return result;
}

// Both chunks are an id, a byte count and that many bytes: a count of 12 moves the cursor by 20 in
// all, id and count included.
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
    // A repeated id replaces the earlier type.
    types_[id] = std::move(type);
  }
  skip_indexes_and_padding();
}

void Reader::read_sweep() {
  section_ = "SWEEP section";
  expect(chunk_container, "the SWEEP section's container");
  (void)u32();
  if (next_is(chunk_subcontainer)) skip(8);
  while (next_is(chunk_declaration)) {
    at_ += 4;
    sweeps_.push_back(read_declaration());
  }
  // Having no sweep variable passes here; read_table refuses it if a table follows.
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
      // The count comes from the file and nothing is reserved for it, so an absurd one ends in a
      // Cut or a Failure at the first member that is not there.
      for (std::uint32_t m = 0; m < members; ++m) {
        expect(chunk_declaration, "a member of a trace group");
        traces_.push_back(read_declaration());
      }
    } else {
      // Any other chunk ends the list and stays unread.
      break;
    }
  }
  skip_indexes_and_padding();
}

// The reference points into types_, which no longer changes once values are read, because the
// section order rules out a later TYPE section.
const Type& Reader::type_of(std::uint32_t type_id, std::size_t offset) const {
  const auto found = types_.find(type_id);
  if (found == types_.end()) fail(offset, "the id of a declared type");
  return found->second;
}

// Follows the type's tree and consumes exactly the bytes of one value. The recursion is bounded
// because read_type_declaration limited the nesting.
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
      // Even the smallest element takes four bytes, so with 40 bytes left a count above 10 cannot
      // be true and is refused before the loop starts to grow the list.
      if (count > left() / 4) fail(at_ - 4, "an array length within the file");
      Type element;
      element.kind = type.element_kind;
      for (std::uint32_t i = 0; i < count; ++i) value.items.push_back(value_of(element, depth + 1));
      break;
    }
    case kind_struct:
      value.kind = PsfValue::Kind::STRUCT;
      // Names and items are pushed in pairs, so the same index gives a field's name and its value.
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
    // Added only once its value and properties are fully read; a Cut before this point loses the
    // partial entry and keeps the earlier ones.
    file_.entries.push_back(std::move(entry));
  }
  skip_indexes_and_padding();
  // Set even if the bytes simply stop after an entry: check_end then finds no END and marks the
  // file truncated.
  values_complete_ = true;
}

// The sweep variable and the traces as columns of a swept table, decoded by
// psf_binary_tables.
void Reader::read_table(bool windowed) {
  if (sweeps_.empty()) fail(at_, "a SWEEP section before a table of values");
  // The decoders expect the sweep variable first, with the traces after it in declaration order.
  std::vector<Declaration> declared = sweeps_;
  declared.insert(declared.end(), traces_.begin(), traces_.end());
  std::vector<PsfTableColumn> columns;
  for (const Declaration& d : declared) {
    const Type& type = type_of(d.type_id, at_);
    const bool is_complex = type.kind == kind_complex;
    if (type.kind != kind_float64 && !(is_complex && !windowed)) {
      fail(at_, std::string(windowed ? "float64 columns in a windowed table" : "float64 or complex columns") + " (" +
                    d.name + " is of type " + type.name + ")");
    }
    // Pushed in step with file_.columns, so one index serves both when the values are assigned
    // below.
    columns.push_back({d.id, d.name, is_complex});
    PsfColumn column;
    column.name = d.name;
    column.type_name = type.name;
    column.is_complex = is_complex;
    file_.columns.push_back(std::move(column));
  }
  Result<PsfTable> table =
      windowed ? decode_windowed_table(bytes_, at_, columns) : decode_tagged_table(bytes_, at_, columns);
  if (!table.ok()) throw Failure{source_ + ": " + table.message};
  // The spans point into the table's block, whose ownership passes to file_ below so that the
  // values outlive the local table.
  for (std::size_t c = 0; c < columns.size(); ++c) file_.columns[c].values = table.data.values[c];
  file_.points = table.data.points;
  file_.block = std::move(table.data.block);
  // check_end looks for END at the cursor, so it has to stand just after the last row or block
  // decoded.
  at_ = table.data.end_offset;
  values_complete_ = table.data.complete;
}

void Reader::read_values(std::uint32_t layout) {
  section_ = "VALUE section";
  expect(chunk_container, "the VALUE section's container");
  (void)u32();
  if (layout == layout_entries) {
    read_entries();
  } else if (layout == layout_tagged || layout == layout_windowed) {
    read_table(layout == layout_windowed);
  } else {
    // Reached when a file whose layout word is 0 has a VALUE section; offset 0 is where that word
    // stands.
    fail(0, "a layout with values (512, 1024 or 1280)");
  }
}

// END, then the table of contents, "Clarissa" and the table's offset: the
// mark that the writer finished the file.
void Reader::check_end() {
  // A missing END is not an error, since the values read so far are kept.
  if (!next_is(section_end)) {
    file_.truncated = true;
    return;
  }
  // Newer writers pad the file after the trailer, so it is looked for, not
  // expected at the very end.
  const std::string_view magic(trailer_magic, sizeof trailer_magic - 1);
  // The search starts after the END word and passes over the table of contents. The 8 bytes found
  // must have 4 more behind them for the table's offset, so a file cut inside the trailer counts
  // as truncated too.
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
        // Puts the END word back, because check_end tests for it at the cursor.
        at_ = offset;
        values_complete_ = true;
        break;
      }
      // Ids must rise, though sections may be absent: 1 then 4 passes, while 2 then 1, a repeated
      // section or a 0 fails.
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
        // VALUE is the last section; what follows it is left to check_end.
        break;
      }
    }
    if (!sweeps_.empty()) file_.sweep = sweeps_.front().name;
    // The bytes ran out between sections with neither values nor END, so there is nothing worth
    // returning.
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
    // Applies to tables only, as entries leave no columns. std::cmp_less compares the unsigned
    // point count with the signed property by value, so an announced -1 does not turn into a huge
    // number.
    if (announced != nullptr && announced->kind == PsfProperty::Kind::INT && !file_.columns.empty() &&
        std::cmp_less(file_.points, announced->integer)) {
      file_.truncated = true;
    }
    return std::move(file_);
  } catch (const Cut& cut) {
    if (section_ == std::string_view("VALUE section")) {
      // An entry cut short: the entries before it are complete.
      file_.truncated = true;
      // Repeated here because the Cut skipped the same assignment after the loop.
      if (!sweeps_.empty()) file_.sweep = sweeps_.front().name;
      return std::move(file_);
    }
    throw Failure{source_ + ": the file ends at byte offset " + std::to_string(bytes_.size()) + " inside its " +
                  section_ + ", where " + std::to_string(cut.needed) + " more bytes were expected at byte offset " +
                  std::to_string(cut.offset)};
  }
}

}  // namespace

// The container id in the second word matters: a layout word of 0 alone would match any bytes that
// open with four zeros.
bool looks_like_psf_binary(std::string_view bytes) noexcept {
  if (bytes.size() < 8) return false;
  const std::uint32_t layout = load_u32(bytes.data());
  return (layout == layout_none || layout == layout_tagged || layout == layout_windowed ||
          layout == layout_entries) &&
         load_u32(bytes.data() + 4) == chunk_container;
}

// Cut is settled inside read(), so Failure and lack of memory are what is handled here. Being
// noexcept, the function would end the program on any other exception, so a new type thrown by
// Reader needs a handler here.
Result<PsfFile> read_psf_binary_bytes(std::string_view bytes, const std::string& source_name) noexcept {
  try {
    Reader reader(bytes, source_name);
    return make_ok(reader.read());
  } catch (const Failure& failure) {
    // The message can carry column and type names taken from the file, hence one_line.
    return make_error<PsfFile>(ResultStatus::PARSE_ERROR, one_line(failure.message));
  } catch (const std::bad_alloc&) {
    return make_error<PsfFile>(ResultStatus::PARSE_ERROR, source_name + ": out of memory for its values");
  }
}

// The mapping lives until the return, which is long enough because the result keeps its own
// strings and decoded values, not views of the bytes.
Result<PsfFile> read_psf_binary(const std::string& path) noexcept {
  Result<MappedFile> mapped = MappedFile::open(path);
  if (!mapped.ok()) return make_error<PsfFile>(mapped.status, std::move(mapped.message));
  return read_psf_binary_bytes(mapped.data.bytes(), path);
}

}  // namespace cvn
