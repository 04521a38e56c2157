#pragma once

#include <string>

namespace cvn {

// Joins two path texts with one "/": an empty side yields the other, and a
// that already ends in "/" gets none added. Nothing else is normalised.
[[nodiscard]] std::string join_path(const std::string& a, const std::string& b);

// "eval_<pid>_<n>", n counting up from 0 per process; unique per call, from any thread.
[[nodiscard]] std::string generate_workspace_namespace();

}  // namespace cvn
