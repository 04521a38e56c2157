#include "netlist/ngspice_input_files.h"

#include <cstddef>
#include <cstring>

#include "netlist/netlist_parameters.h"

namespace cvn {

namespace {

// The length of the well-formed UTF-8 sequence of two to four bytes at the
// start of text, or 0 (ASCII, a stray or overlong byte, a surrogate, a
// sequence cut short).
std::size_t utf8_sequence_length(std::string_view text) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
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
  }
  if (length == 0 || text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

bool is_plain_command_path(std::string_view path) noexcept {
  if (path.empty()) return false;
  for (std::size_t i = 0; i < path.size();) {
    const char c = path[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (letter || std::strchr(" /._-+,@=:%", c) != nullptr) {
      ++i;
      continue;
    }
    // A letter of another script: none of its bytes is one that ngspice's command line reads.
    const std::size_t length = utf8_sequence_length(path.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

NgspiceInputSettings ngspice_input_settings(const std::string& netlist_path) {
  NgspiceInputSettings settings;
  settings.input_folder = folder_of_path(netlist_path);
  if (is_plain_command_path(settings.input_folder)) {
    const std::string quoted = "\"" + settings.input_folder + "\"";
    settings.commands.push_back("set inputdir=" + quoted);
    settings.commands.push_back("set sourcepath=( " + quoted + " $sourcepath )");
  }
  return settings;
}

}  // namespace cvn
