#pragma once

// Where a UTF-8 sequence ends: the one test behind both the text the Python
// modules decode (python/utf8_text.h) and the folder names the ngspice
// worker writes on ngspice's command line (netlist/ngspice_input_files.h).

#include <cstddef>
#include <string_view>

namespace cvn {

// The length of the valid UTF-8 sequence at text[at] (1 for an ASCII byte),
// or 0 when none starts there. Valid as Python's strict decoder has it: no
// overlong forms, no surrogates (U+D800 to U+DFFF), nothing above U+10FFFF.
[[nodiscard]] inline std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace cvn
