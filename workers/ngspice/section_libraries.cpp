/*
 * Gives a case the deck lines that read its section libraries from the slot's folder.
 * deck_lines_for gets the lines and the list of libraries they need, and write_once puts each one
 * on disk before the lines are returned. One failed write makes the whole deck fall back to its
 * plain lines.
 */
#include "workers/ngspice/section_libraries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace cvn::worker {
namespace {

// Writes the file unless it is there; false when it could not be.
bool write_once(const SectionLibrary& library) {
  struct stat existing {};
  // A file already there is taken without comparing its text; anything but a regular file under
  // that name counts as a failure.
  if (::stat(library.path.c_str(), &existing) == 0) return S_ISREG(existing.st_mode);
  // Whole or not at all: under a name of its own first, then renamed.
  const std::string partial = library.path + ".part" + std::to_string(::getpid());
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < library.text.size()) {
    const ssize_t count = ::write(fd, library.text.data() + written, library.text.size() - written);
    if (count <= 0) break;
    written += static_cast<std::size_t>(count);
  }
  const bool closed = ::close(fd) == 0;
  const bool whole = written == library.text.size() && closed;
  if (!whole || ::rename(partial.c_str(), library.path.c_str()) != 0) {
    ::unlink(partial.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> deck_lines_for(const CaseDeck& deck, const CaseChoices& choices,
                                        const std::string& run_dir, std::vector<DeckLineOrigin>* origins) {
  // "/work/slot0/case7" gives the folder "/work/slot0"; "/case7" has its only slash at 0 and gets
  // the plain lines.
  const std::size_t slash = run_dir.find_last_of('/');
  if (run_dir.empty() || run_dir.front() != '/' || slash == std::string::npos || slash == 0) {
    return deck.lines_for(choices, origins);
  }
  std::vector<SectionLibrary> libraries;
  std::vector<std::string> lines = deck.lines_for(choices, origins, run_dir.substr(0, slash), &libraries);
  for (const SectionLibrary& library : libraries) {
    if (!write_once(library)) return deck.lines_for(choices, origins);
  }
  return lines;
}

}  // namespace cvn::worker
