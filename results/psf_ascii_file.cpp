/*
 * Turns PSF text into a PsfFile by recursive descent over a token stream, one section at a time.
 * Type definitions go into a catalogue first, sweep and trace declarations then become columns
 * that point into it, and the value section is read by those types: as rows into one vector per
 * column when there is a sweep variable, else as named entries. After the last section the columns
 * are cut to a common length and copied into one block. Syntax errors travel as exceptions up to
 * the bytes entry point, which turns them into a Result. The value section alone tolerates an
 * error at the end of the bytes, and the file is then marked truncated.
 */
#include "results/psf_ascii_file.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "results/mapped_file.h"
#include "results/number_parser.h"
#include "results/one_line_text.h"
#include "results/psf_ascii_lexer.h"

namespace cvn {
namespace {

// Structs inside structs deeper than this are taken for damage (see the
// binary reader).
constexpr int max_depth = 16;

using Token = PsfToken;
using Lexer = PsfAsciiLexer;
using Failure = PsfSyntaxError;

// Holds the declared name for a catalogue type and the member's own name for a struct member; an
// array's element type has none. The element sits in a vector because a Type cannot contain itself
// directly.
struct Type {
  std::string name;
  PsfValue::Kind kind = PsfValue::Kind::FLOAT;
  std::vector<Type> members;  // STRUCT, in order
  std::vector<Type> element;  // ARRAY: one
};

// The type points into the parser's types_ map. Insertions there do not move existing elements, so
// the pointer stays good while the catalogue grows, but an erased type would leave it dangling.
struct Trace {
  std::string name;
  const Type* type = nullptr;
};

// Keywords count only as bare words: a quoted "END" is a STRING token and stays a name.
bool is_section(const Token& token) {
  if (token.kind != Token::Kind::WORD) return false;
  return token.word == "HEADER" || token.word == "TYPE" || token.word == "SWEEP" || token.word == "TRACE" ||
         token.word == "VALUE" || token.word == "END";
}

// Good for a single read(), which moves file_ out at its end. The source name is held by reference
// and must outlive the parser.
class Parser {
 public:
  Parser(std::string_view bytes, const std::string& source) : lexer_(bytes, source), source_(source) {}

  PsfFile read();

 private:
  std::vector<PsfProperty> optional_properties();
  PsfProperty property_value(std::string name);
  Type type_definition(int depth);
  const Type& named_type(const std::string& name);
  PsfValue value_of(const Type& type, int depth);
  void read_types();
  void read_sweep();
  void read_traces();
  void read_rows();
  void read_entries();
  void columns_from_rows();
  [[nodiscard]] bool at_end_of_bytes() { return lexer_.peek().kind == Token::Kind::END; }

  Lexer lexer_;
  const std::string& source_;
  PsfFile file_;
  std::unordered_map<std::string, Type> types_;
  std::vector<Trace> columns_;                   // the sweep variable first
  // Group members are entered here too, so a row may name one of them alone. A name declared twice
  // leads to its later column.
  std::unordered_map<std::string, std::size_t> column_of_name_;
  // Trace groups: the group's name and the first of its members' columns,
  // the number of members.
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> groups_;
  std::vector<std::vector<double>> values_;  // per column (complex: interleaved)
  bool ended_ = false;
};

// Reads the value after a name the caller has already taken, for header fields and PROP lists
// alike. An integral number of magnitude 9.0e18 or more becomes a FLOAT, which keeps the cast
// below within the range of int64 (about 9.22e18).
PsfProperty Parser::property_value(std::string name) {
  PsfProperty property;
  property.name = std::move(name);
  Token token = lexer_.take();
  if (token.kind == Token::Kind::STRING) {
    property.kind = PsfProperty::Kind::STRING;
    property.text = std::move(token.text);
  } else if (token.kind == Token::Kind::NUMBER && token.integral && std::isfinite(token.number) &&
             std::fabs(token.number) < 9.0e18) {
    property.kind = PsfProperty::Kind::INT;
    property.integer = static_cast<std::int64_t>(token.number);
  } else if (token.kind == Token::Kind::NUMBER) {
    property.kind = PsfProperty::Kind::FLOAT;
    property.number = token.number;
  } else {
    // The offending token is already taken, so the message uses the line stored in it.
    throw Failure{source_ + ": line " + std::to_string(token.line) + ": expected the value of " + property.name};
  }
  return property;
}

// Gives an empty list and takes nothing when no PROP follows, so callers need not check first.
// Those that discard the list still have to call it, to move past the properties to the next
// declaration.
std::vector<PsfProperty> Parser::optional_properties() {
  std::vector<PsfProperty> list;
  if (!lexer_.at_word("PROP")) return list;
  (void)lexer_.take();
  lexer_.expect(Token::Kind::OPEN, "( after PROP");
  while (lexer_.peek().kind != Token::Kind::CLOSE) {
    std::string name = lexer_.string("a property's name or )");
    list.push_back(property_value(std::move(name)));
  }
  (void)lexer_.take();
  return list;
}

// Descends one call per ARRAY or STRUCT level and leaves the name of the outermost type to the
// caller. The depth limit keeps damaged input from exhausting the stack.
Type Parser::type_definition(int depth) {
  if (depth > max_depth) lexer_.fail("a type nested at most " + std::to_string(max_depth) + " deep");
  Type type;
  if (lexer_.at_word("FLOAT")) {
    (void)lexer_.take();
    if (!lexer_.at_word("DOUBLE") && !lexer_.at_word("SINGLE")) lexer_.fail("DOUBLE or SINGLE after FLOAT");
    (void)lexer_.take();
    // Both widths give one kind, since the values are text and are read as doubles either way.
    type.kind = PsfValue::Kind::FLOAT;
  } else if (lexer_.at_word("INT")) {
    (void)lexer_.take();
    if (!lexer_.at_word("BYTE") && !lexer_.at_word("LONG")) lexer_.fail("BYTE or LONG after INT");
    (void)lexer_.take();
    type.kind = PsfValue::Kind::INT;
  } else if (lexer_.at_word("COMPLEX")) {
    (void)lexer_.take();
    lexer_.expect_word("DOUBLE");
    type.kind = PsfValue::Kind::COMPLEX;
  } else if (lexer_.at_word("STRING")) {
    (void)lexer_.take();
    lexer_.expect(Token::Kind::STAR, "* after STRING");
    type.kind = PsfValue::Kind::STRING;
  } else if (lexer_.at_word("ARRAY")) {
    (void)lexer_.take();
    lexer_.expect(Token::Kind::OPEN, "( after ARRAY");
    lexer_.expect(Token::Kind::STAR, "* in ARRAY ( * )");
    lexer_.expect(Token::Kind::CLOSE, ") in ARRAY ( * )");
    type.kind = PsfValue::Kind::ARRAY;
    type.element.push_back(type_definition(depth + 1));
  } else if (lexer_.at_word("STRUCT")) {
    (void)lexer_.take();
    lexer_.expect(Token::Kind::OPEN, "( after STRUCT");
    type.kind = PsfValue::Kind::STRUCT;
    while (lexer_.peek().kind != Token::Kind::CLOSE) {
      std::string name = lexer_.string("a member's name or )");
      Type member = type_definition(depth + 1);
      member.name = std::move(name);
      (void)optional_properties();
      type.members.push_back(std::move(member));
    }
    (void)lexer_.take();
  } else {
    lexer_.fail("a type (FLOAT, INT, COMPLEX, STRING, ARRAY or STRUCT)");
  }
  return type;
}

// Relies on fail not returning: found would otherwise be dereferenced at the map's end. The
// reference may be kept, as Trace does.
const Type& Parser::named_type(const std::string& name) {
  const auto found = types_.find(name);
  if (found == types_.end()) lexer_.fail("a declared type, not \"" + name + "\"");
  return found->second;
}

// The type steers the reading, as the text of a value does not say what it is. Members and
// elements recurse with their own types.
PsfValue Parser::value_of(const Type& type, int depth) {
  if (depth > max_depth) lexer_.fail("a value nested at most " + std::to_string(max_depth) + " deep");
  PsfValue value;
  value.kind = type.kind;
  switch (type.kind) {
    case PsfValue::Kind::FLOAT:
      value.real = lexer_.number("a number");
      break;
    case PsfValue::Kind::INT: {
      const double number = lexer_.number("an integer");
      // Checked before the cast, because converting a nan, an infinity or a double outside int64
      // is undefined. The comparison with trunc turns away fractions such as 1.5.
      if (!std::isfinite(number) || std::fabs(number) > 9.0e18 || number != std::trunc(number)) {
        lexer_.fail("an integer");
      }
      value.integer = static_cast<std::int64_t>(number);
      break;
    }
    case PsfValue::Kind::COMPLEX:
      lexer_.expect(Token::Kind::OPEN, "( before a complex value");
      value.real = lexer_.number("the real part");
      value.imag = lexer_.number("the imaginary part");
      lexer_.expect(Token::Kind::CLOSE, ") after a complex value");
      break;
    case PsfValue::Kind::STRING:
      value.text = lexer_.string("a string");
      break;
    case PsfValue::Kind::ARRAY:
      // The type gives no length, so elements are read until the closing parenthesis.
      lexer_.expect(Token::Kind::OPEN, "( before an array");
      while (lexer_.peek().kind != Token::Kind::CLOSE) value.items.push_back(value_of(type.element.front(), depth + 1));
      (void)lexer_.take();
      break;
    case PsfValue::Kind::STRUCT:
      lexer_.expect(Token::Kind::OPEN, "( before a struct");
      // Members are matched by position and take their names from the type. With "a" INT LONG and
      // "b" FLOAT DOUBLE, the text ( 3 1.5 ) gives field_names a, b and items 3, 1.5.
      for (const Type& member : type.members) {
        value.field_names.push_back(member.name);
        value.items.push_back(value_of(member, depth + 1));
      }
      lexer_.expect(Token::Kind::CLOSE, ") after the struct's last member");
      break;
  }
  return value;
}

void Parser::read_types() {
  while (lexer_.peek().kind == Token::Kind::STRING) {
    std::string name = lexer_.string("a type's name");
    Type type = type_definition(0);
    type.name = name;
    (void)optional_properties();
    // A name defined again overwrites the stored type in place.
    types_[name] = std::move(type);
  }
}

void Parser::read_sweep() {
  while (lexer_.peek().kind == Token::Kind::STRING) {
    // Refuses a second variable and also a sweep declared after traces, so that column 0 is the
    // sweep variable.
    if (!columns_.empty()) lexer_.fail("one sweep variable");
    std::string name = lexer_.string("the sweep variable's name");
    const std::string type_name = lexer_.string("the sweep variable's type");
    (void)optional_properties();
    file_.sweep = name;
    column_of_name_[name] = 0;
    columns_.push_back({std::move(name), &named_type(type_name)});
  }
}

void Parser::read_traces() {
  while (lexer_.peek().kind == Token::Kind::STRING) {
    std::string name = lexer_.string("a trace's name");
    if (lexer_.at_word("GROUP")) {
      (void)lexer_.take();
      const double count = lexer_.number("the number of the group's members");
      // Written as a negated range so that a nan fails too. The upper bound keeps a damaged count
      // from driving the loop and the cast.
      if (!(count >= 1 && count <= 1e6)) lexer_.fail("a group of at least one member");
      // Must come before the members are added, while the column count is still the first member's
      // index. After a lone sweep variable, a group of 3 is stored as {1, 3}, fills columns 1 to
      // 3, and the next trace is column 4.
      groups_[name] = {columns_.size(), static_cast<std::size_t>(count)};
      for (std::size_t m = 0; m < static_cast<std::size_t>(count); ++m) {
        std::string member = lexer_.string("a member of the group");
        const std::string type_name = lexer_.string("the member's type");
        (void)optional_properties();
        column_of_name_[member] = columns_.size();
        columns_.push_back({std::move(member), &named_type(type_name)});
      }
      continue;
    }
    const std::string type_name = lexer_.string("the trace's type or GROUP");
    (void)optional_properties();
    column_of_name_[name] = columns_.size();
    columns_.push_back({std::move(name), &named_type(type_name)});
  }
}

// One swept value to the column's values.
void Parser::read_rows() {
  // Checked before any value is read, because read_one knows only plain numbers and complex pairs;
  // a swept INT, STRING, ARRAY or STRUCT column is refused.
  for (const Trace& column : columns_) {
    if (column.type->kind != PsfValue::Kind::FLOAT && column.type->kind != PsfValue::Kind::COMPLEX) {
      lexer_.fail("swept columns of numbers (" + column.name + " is of type " + column.type->name + ")");
    }
  }
  values_.assign(columns_.size(), {});
  const auto read_one = [&](std::size_t c) {
    std::vector<double>& out = values_[c];
    if (columns_[c].type->kind == PsfValue::Kind::COMPLEX) {
      lexer_.expect(Token::Kind::OPEN, "( before a complex value");
      const double real = lexer_.number("the real part");
      const double imag = lexer_.number("the imaginary part");
      lexer_.expect(Token::Kind::CLOSE, ") after a complex value");
      // Both parts are stored only after the closing parenthesis, so a value cut in the middle
      // leaves nothing behind and a complex column holds an even number of doubles.
      out.push_back(real);
      out.push_back(imag);
    } else {
      out.push_back(lexer_.number("a number"));
    }
  };
  while (lexer_.peek().kind == Token::Kind::STRING) {
    // Refers to the lexer's pending token, so both lookups are done before take() consumes it. A
    // group is looked up first and wins over a column of the same name.
    const std::string& name = lexer_.peek().text;
    const auto group = groups_.find(name);
    if (group != groups_.end()) {
      (void)lexer_.take();
      for (std::size_t m = 0; m < group->second.second; ++m) read_one(group->second.first + m);
      continue;
    }
    const auto found = column_of_name_.find(name);
    if (found == column_of_name_.end()) lexer_.fail("a declared sweep variable or trace");
    (void)lexer_.take();
    read_one(found->second);
  }
}

// Needs ended_ to be settled, since it decides between two rules: after END, a column whose count
// differs from the sweep's is an error; without END, all columns are cut to the shortest. Counts
// of 5, 5 and 4 then give 4 points and a truncated file.
void Parser::columns_from_rows() {
  // A file that ends before its value section has its columns and no values.
  values_.resize(columns_.size());
  const auto width_of = [&](std::size_t c) -> std::size_t {
    return columns_[c].type->kind == PsfValue::Kind::COMPLEX ? 2 : 1;
  };
  const std::size_t sweep_points = columns_.empty() ? 0 : values_[0].size() / width_of(0);
  std::size_t points = sweep_points;
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    const std::size_t count = values_[c].size() / width_of(c);
    if (ended_ && count != sweep_points) {
      throw Failure{source_ + ": the sweep " + columns_[0].name + " has " + std::to_string(sweep_points) +
                    " points, column " + columns_[c].name + " " + std::to_string(count)};
    }
    points = std::min(points, count);
  }
  std::size_t doubles = 0;
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    // A row cut by the end of the file leaves some columns a value longer.
    if (values_[c].size() != points * width_of(c)) file_.truncated = true;
    doubles += points * width_of(c);
  }
  std::shared_ptr<ValueBlock> block(ValueBlock::allocate(doubles, false));
  // Reported like any other failed allocation, by the handler in read_psf_ascii_bytes.
  if (block == nullptr) throw std::bad_alloc();
  // Offset in doubles of the next column. With 3 points, a real sweep takes doubles 0 to 2 and a
  // complex trace after it 3 to 8, of 9 in all.
  std::size_t first = 0;
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    const bool is_complex = columns_[c].type->kind == PsfValue::Kind::COMPLEX;
    const std::size_t count = points * (is_complex ? 2 : 1);
    std::copy_n(values_[c].data(), count, block->data() + first);
    PsfColumn column;
    column.name = columns_[c].name;
    column.type_name = columns_[c].type->name;
    column.is_complex = is_complex;
    // A view into the block, not a copy: it is valid only as long as file_.block, set below, keeps
    // the memory alive.
    column.values = std::span<const double>(block->data() + first, count);
    file_.columns.push_back(std::move(column));
    first += count;
  }
  file_.points = points;
  file_.block = std::move(block);
}

void Parser::read_entries() {
  while (lexer_.peek().kind == Token::Kind::STRING) {
    PsfEntry entry;
    entry.name = lexer_.take().text;
    entry.type_name = lexer_.string("the entry's type");
    entry.value = value_of(named_type(entry.type_name), 0);
    entry.properties = optional_properties();
    // Added only once its value and properties are read, so an error partway through leaves the
    // earlier entries whole.
    file_.entries.push_back(std::move(entry));
  }
}

// HEADER has to come first; the other sections are taken in the order found, each reader stopping
// at the first token that is not a quoted name. Types must precede the declarations that use them,
// and the declarations the values.
PsfFile Parser::read() {
  lexer_.expect_word("HEADER");
  while (lexer_.peek().kind == Token::Kind::STRING) {
    std::string name = lexer_.take().text;
    file_.header.push_back(property_value(std::move(name)));
  }
  bool swept = false;
  while (!at_end_of_bytes()) {
    if (!is_section(lexer_.peek())) lexer_.fail("a section (TYPE, SWEEP, TRACE, VALUE or END)");
    const std::string_view section = lexer_.take().word;
    if (section == "END") {
      ended_ = true;
      break;
    }
    if (section == "TYPE") {
      read_types();
    } else if (section == "SWEEP") {
      read_sweep();
      swept = !columns_.empty();
    } else if (section == "TRACE") {
      read_traces();
    } else if (section == "VALUE") {
      try {
        if (swept) {
          read_rows();
        } else {
          read_entries();
        }
      } catch (const Failure&) {
        // Values cut by the end of the file: what is complete stays.
        if (!at_end_of_bytes() && !lexer_.token_touches_end()) throw;
        break;
      }
    } else {
      // Reached by a second HEADER, which passes is_section but has no branch here.
      lexer_.fail("TYPE, SWEEP, TRACE, VALUE or END");
    }
  }
  if (swept) columns_from_rows();
  if (!ended_) file_.truncated = true;
  return std::move(file_);
}

}  // namespace

// Tests the prefix only. For empty or blank input, at equals the size, where substr gives an empty
// view instead of throwing.
bool looks_like_psf_ascii(std::string_view bytes) noexcept {
  std::size_t at = 0;
  while (at < bytes.size() && is_stream_space(bytes[at])) ++at;
  return bytes.substr(at, 6) == "HEADER";
}

// Being noexcept, it must catch what the parser throws. Messages can quote names from the file,
// hence one_line.
Result<PsfFile> read_psf_ascii_bytes(std::string_view bytes, const std::string& source_name) noexcept {
  try {
    Parser parser(bytes, source_name);
    return make_ok(parser.read());
  } catch (const Failure& failure) {
    return make_error<PsfFile>(ResultStatus::PARSE_ERROR, one_line(failure.message));
  } catch (const std::bad_alloc&) {
    return make_error<PsfFile>(ResultStatus::PARSE_ERROR, source_name + ": out of memory for its values");
  }
}

// The mapping is local to this call, so the PsfFile returned must not hold views into its bytes.
// Failures to open keep the status and message they came with.
Result<PsfFile> read_psf_ascii(const std::string& path) noexcept {
  Result<MappedFile> mapped = MappedFile::open(path);
  if (!mapped.ok()) return make_error<PsfFile>(mapped.status, std::move(mapped.message));
  return read_psf_ascii_bytes(mapped.data.bytes(), path);
}

}  // namespace cvn
