#pragma once

// Reading a netlist, and writing a small text file a case's run needs (a
// netlist, a log) into its folder, while other slots of the same process may
// be spawning simulators.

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

// Reads the whole of a regular file into text. Close-on-exec like the writer;
// O_NONBLOCK and the regular-file check make a FIFO, a directory or a device
// fail at once (errno EINVAL for anything but a regular file) instead of
// waiting for a writer or reading without end. Returns false with errno set.
[[nodiscard]] bool read_text_file(const std::string& path, std::string* text) noexcept;

}  // namespace cvn
