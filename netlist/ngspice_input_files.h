#pragma once

// Where ngspice finds the files a netlist reads beside it (XSPICE
// `d_source input_file=`, `filesource file=`, `d_state`, `d_ram`, a control
// section's `source FILE` and `load $inputdir/FILE`), although each case runs
// in a folder of its own, where what it writes must land. `ngspice -b FILE`
// sets these from FILE's folder when it reads the netlist from its file; a
// library given the deck line by line sets none of them, so the worker sets
// them itself before the first case:
//
// - the variable `inputdir`, which a control section reads as $inputdir;
// - `sourcepath`, the folders `source` and `load` look in after the working
//   folder: the netlist's first, then what was there;
// - the code models' input path (ngCM_Input_Path) and the environment
//   variable NGSPICE_INPUT_DIR, where the XSPICE sources look for a
//   relative file they do not find in the working folder.
//
// The two variables are set by commands, so the folder is written on
// ngspice's command line: only a folder of plain characters is (ASCII
// letters, digits, space and "/._-+,@=:%", and the letters of other scripts
// as well-formed UTF-8, none of whose bytes ngspice's command line reads);
// for any other the commands are left out, rather than let a path change
// what a command does.

#include <string>
#include <string_view>
#include <vector>

namespace cvn {

struct NgspiceInputSettings {
  std::string input_folder;           // absolute; for ngCM_Input_Path and NGSPICE_INPUT_DIR
  std::vector<std::string> commands;  // `set inputdir=...`, `set sourcepath=...`; empty for an unsafe folder
};

// The settings for the netlist at an absolute path.
[[nodiscard]] NgspiceInputSettings ngspice_input_settings(const std::string& netlist_path);

// Whether a path may be written on ngspice's command line (see above).
[[nodiscard]] bool is_plain_command_path(std::string_view path) noexcept;

}  // namespace cvn
