#pragma once

// The tokens of PSF ASCII: double-quoted strings (backslash escapes undone),
// numbers (parse_number's forms, and nan, inf, -inf as Spectre writes an
// undefined value), bare words (HEADER, FLOAT, PROP, ...), the parentheses
// and the star of "STRING *". Used by the whole-file reader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace cvn {

struct PsfToken {
  enum class Kind : std::int32_t {
    END = 0,  // of the bytes
    STRING = 1,
    NUMBER = 2,
    WORD = 3,
    OPEN = 4,
    CLOSE = 5,
    STAR = 6,
  };
  Kind kind = Kind::END;
  std::string_view word;  // WORD; the raw text of NUMBER
  std::string text;       // STRING, unescaped
  double number = 0.0;
  bool integral = false;  // NUMBER written without a point or exponent
  std::size_t line = 0;
};

// A file that does not read; message names the source and line.
struct PsfSyntaxError {
  std::string message;
};

// The tokens of one file's bytes (which outlive it), one at a time; source
// names the file in messages.
class PsfAsciiLexer {
 public:
  using Token = PsfToken;

  PsfAsciiLexer(std::string_view bytes, const std::string& source) : bytes_(bytes), source_(source) {}

  const Token& peek() {
    if (!have_) {
      lex(token_);
      have_ = true;
    }
    return token_;
  }
  Token take() {
    (void)peek();
    have_ = false;
    return std::move(token_);
  }
  // Throws PsfSyntaxError: the line, what was expected and the token found.
  [[noreturn]] void fail(const std::string& expected);
  [[nodiscard]] bool at_word(std::string_view word) {
    return peek().kind == Token::Kind::WORD && peek().word == word;
  }
  void expect_word(std::string_view word) {
    if (!at_word(word)) fail(std::string(word));
    (void)take();
  }
  void expect(Token::Kind kind, const char* what) {
    if (peek().kind != kind) fail(what);
    (void)take();
  }
  std::string string(const char* what) {
    if (peek().kind != Token::Kind::STRING) fail(what);
    return take().text;
  }
  double number(const char* what) {
    if (peek().kind != Token::Kind::NUMBER) fail(what);
    return take().number;
  }
  [[nodiscard]] std::size_t line() const noexcept { return line_; }
  // The token looked at last runs to the end of the bytes: the file may have
  // been cut inside it.
  [[nodiscard]] bool token_touches_end() const noexcept { return have_ && at_ == bytes_.size(); }

 private:
  void lex(Token& token);

  std::string_view bytes_;
  const std::string& source_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  Token token_;
  bool have_ = false;
};

}  // namespace cvn
