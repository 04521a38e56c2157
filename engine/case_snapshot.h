#pragma once

// Per-case snapshots of a slot's output. A slot's files are overwritten by
// its next case, so a successful case's files are kept in a directory of
// their own, <work_dir>/cases/<n>, which the case's result then names.

#include <cstdint>
#include <string>
#include <vector>

namespace cvn {

// The folder below a slot's work_dir that holds its snapshots.
inline constexpr const char* kSnapshotFolder = "cases";

class CaseSnapshots {
 public:
  explicit CaseSnapshots(std::string work_dir);

  // Creates the next snapshot directory. n counts up per session; a
  // directory that already exists (an earlier simulation in the same
  // workspace) is skipped, never reused. On failure returns false and sets
  // error to the reason.
  [[nodiscard]] bool create(std::string* directory, std::string* error);

  // The folder below work_dir that holds the snapshots.
  [[nodiscard]] const std::string& root() const noexcept { return root_; }

 private:
  std::string root_;
  std::uint64_t next_index_ = 0;
};

// Puts the file at source into directory under its own name. With
// may_link, a hard link stands in for the copy: only for files that are
// never rewritten in place, since a link shares their content.
[[nodiscard]] bool snapshot_file(const std::string& source, const std::string& directory,
                                 bool may_link, std::string* error);

}  // namespace cvn
