/*
 * Turns a netlist's folder into the ngspice commands that set its search variables, building them
 * only when a character check finds the folder fit for a command line.
 */
#include "netlist/ngspice_input_files.h"

#include <cstddef>
#include <cstring>

#include "core/utf8_sequence.h"
#include "netlist/netlist_parameters.h"

namespace cvn {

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
    const std::size_t length = static_cast<unsigned char>(c) >= 0x80 ? utf8_sequence_length(path, i) : 0;
    // Malformed UTF-8 ends the check here, so the step below always moves forward.
    if (length == 0) return false;
    i += length;
  }
  return true;
}

NgspiceInputSettings ngspice_input_settings(const std::string& netlist_path) {
  NgspiceInputSettings settings;
  settings.input_folder = folder_of_path(netlist_path);
  if (is_plain_command_path(settings.input_folder)) {
    // A plain path may hold spaces but no quote character, so these quotes keep it one word and
    // nothing inside can close them early.
    const std::string quoted = "\"" + settings.input_folder + "\"";
    settings.commands.push_back("set inputdir=" + quoted);
    settings.commands.push_back("set sourcepath=( " + quoted + " $sourcepath )");
  }
  return settings;
}

}  // namespace cvn
