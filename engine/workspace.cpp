/*
 * Builds the text of workspace paths and names without touching the file system.
 */
#include "engine/workspace.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace cvn {

std::string join_path(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string generate_workspace_namespace() {
  static std::atomic<std::uint64_t> counter{0};
  // The atomic increment returns the old value, so concurrent callers get different numbers.
  const std::uint64_t n = counter.fetch_add(1);
  return "eval_" + std::to_string(::getpid()) + "_" + std::to_string(n);
}

}  // namespace cvn
