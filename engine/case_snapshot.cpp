/*
 * Keeps a case's files from being overwritten by the next case on the same slot. A caller takes a
 * fresh numbered folder from create and passes it to snapshot_file once per file; both report
 * failure through their bool and an error text.
 */
#include "engine/case_snapshot.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/workspace.h"

namespace cvn {

CaseSnapshots::CaseSnapshots(std::string work_dir)
    : root_(join_path(std::move(work_dir), kSnapshotFolder)) {}

bool CaseSnapshots::create(std::string* directory, std::string* error) {
  // An existing root counts as success, but mkdir makes one level only, so work_dir must already
  // exist.
  if (::mkdir(root_.c_str(), 0775) != 0 && errno != EEXIST) {
    *error = root_ + ": " + std::error_code(errno, std::generic_category()).message();
    return false;
  }
  // With folders 0 and 1 on disk, a new object's first call returns 2 and leaves next_index_ at 3.
  for (;;) {
    std::string candidate = join_path(root_, std::to_string(next_index_++));
    // mkdir fails on an existing directory, so an earlier simulation's
    // snapshot is never overwritten, and no scan of the folder is needed.
    if (::mkdir(candidate.c_str(), 0775) == 0) {
      *directory = std::move(candidate);
      return true;
    }
    if (errno != EEXIST) {
      *error = candidate + ": " + std::error_code(errno, std::generic_category()).message();
      return false;
    }
  }
}

bool snapshot_file(const std::string& source, const std::string& directory, bool may_link,
                   std::string* error) {
  const std::string name = std::filesystem::path(source).filename().string();
  const std::string target = join_path(directory, name);
  // A failed link, for instance across file systems, falls through to the copy.
  if (may_link && ::link(source.c_str(), target.c_str()) == 0) return true;
  std::error_code failure;
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing,
                             failure);
  if (failure) {
    *error = source + ": " + failure.message();
    return false;
  }
  return true;
}

}  // namespace cvn
