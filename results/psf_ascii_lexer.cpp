/*
 * Splits the bytes of a PSF ASCII file into tokens on demand and words the syntax error for a
 * token that does not fit. lex() makes one token per call, moving at_ past it and counting
 * newlines in line_. peek() calls it when no token is held and take() gives the held one away, so
 * a caller looks ahead by one token. A token's word is a view into the bytes, while the text of a
 * string is a copy with its escapes undone.
 */
#include "results/psf_ascii_lexer.h"

#include <limits>

#include "results/number_parser.h"

namespace cvn {
namespace {

bool is_word_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '+' || c == '-';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Reports the token peek() holds, so callers must call this before they take the token they
// refuse. The line is the one that token starts on, which for a string over several lines is not
// line_.
void PsfAsciiLexer::fail(const std::string& expected) {
  const Token& token = peek();
  std::string found = "the end of the file";
  if (token.kind == Token::Kind::STRING) found = "\"" + token.text + "\"";
  if (token.kind == Token::Kind::NUMBER || token.kind == Token::Kind::WORD) found = std::string(token.word);
  if (token.kind == Token::Kind::OPEN) found = "(";
  if (token.kind == Token::Kind::CLOSE) found = ")";
  if (token.kind == Token::Kind::STAR) found = "*";
  throw PsfSyntaxError{source_ + ": line " + std::to_string(token.line) + ": expected " + expected + ", found " + found};
}
void PsfAsciiLexer::lex(Token& token) {
  token = Token{};
  while (at_ < bytes_.size()) {
    const char c = bytes_[at_];
    if (c == '\n') {
      ++line_;
    } else if (!is_stream_space(c)) {
      break;
    }
    ++at_;
  }
  token.line = line_;
  // Token{} has kind END, so nothing more is set here, and a further call at the end gives END
  // again.
  if (at_ >= bytes_.size()) return;
  const char c = bytes_[at_];
  if (c == '"') {
    token.kind = Token::Kind::STRING;
    ++at_;
    while (true) {
      if (at_ >= bytes_.size()) {
        token.kind = Token::Kind::END;  // a string cut by the end of the file
        return;
      }
      const char d = bytes_[at_++];
      if (d == '"') break;
      // A backslash that is the very last byte is kept as text; the next round then finds no
      // closing quote and ends with END.
      if (d == '\\' && at_ < bytes_.size()) {
        const char e = bytes_[at_++];
        token.text.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
        continue;
      }
      if (d == '\n') ++line_;
      token.text.push_back(d);
    }
    return;
  }
  if (c == '(' || c == ')' || c == '*') {
    token.kind = c == '(' ? Token::Kind::OPEN : c == ')' ? Token::Kind::CLOSE : Token::Kind::STAR;
    ++at_;
    return;
  }
  std::size_t end = at_;
  while (end < bytes_.size() && is_word_char(bytes_[end])) ++end;
  // A byte that fits no other token, such as ',', becomes a WORD of one character. at_ has to move
  // past it, or the next call would stop at the same byte.
  if (end == at_) {
    token.kind = Token::Kind::WORD;
    token.word = bytes_.substr(at_, 1);
    ++at_;
    return;
  }
  token.word = bytes_.substr(at_, end - at_);
  at_ = end;
  const char* first = token.word.data();
  const char* last = first + token.word.size();
  double value = 0.0;
  // The number must fill the whole word: when parse_number stops early, as at the x of 10x, the
  // word is not cut in two but goes on to the tests below.
  if (parse_number(first, last, value) == last) {
    token.kind = Token::Kind::NUMBER;
    token.number = value;
    token.integral = token.word.find_first_of(".eE") == std::string_view::npos;
    return;
  }
  // The sign is set aside so that -inf and +INF match one spelling. A lone '-' leaves nothing to
  // compare and ends as a WORD.
  std::string_view magnitude = token.word;
  const bool negative = !magnitude.empty() && magnitude.front() == '-';
  if (!magnitude.empty() && (magnitude.front() == '-' || magnitude.front() == '+')) magnitude.remove_prefix(1);
  if (equals_ignoring_case(magnitude, "nan")) {
    token.kind = Token::Kind::NUMBER;
    token.number = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  if (equals_ignoring_case(magnitude, "inf")) {
    token.kind = Token::Kind::NUMBER;
    token.number = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return;
  }
  token.kind = Token::Kind::WORD;
}

}  // namespace cvn
