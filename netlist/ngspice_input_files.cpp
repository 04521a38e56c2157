#include "netlist/ngspice_input_files.h"

#include <cstring>

#include "netlist/netlist_parameters.h"

namespace cvn {

bool is_plain_command_path(std::string_view path) noexcept {
  if (path.empty()) return false;
  for (const char c : path) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter && std::strchr(" /._-+,@=:%", c) == nullptr) return false;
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
