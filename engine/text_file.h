#pragma once

// Writing a small text file a case's run needs (a netlist, a log) into its
// folder, while other slots of the same process may be spawning simulators.

#include <sys/types.h>

#include <string>

namespace cvn {

// Writes the whole text to path, truncating. POSIX calls rather than a
// stream, so the descriptor is close-on-exec and no child spawned meanwhile
// inherits it; O_NONBLOCK makes a FIFO in the way fail instead of waiting for
// a reader. mode is the permission of a new file (before the umask). Returns
// false when opening, a write or the close fails (errno tells).
[[nodiscard]] bool write_text_file(const std::string& path, const std::string& text,
                                   mode_t mode) noexcept;

}  // namespace cvn
