#pragma once

// Reading a netlist file: the one way the host and the worker read the files
// of a netlist.

#include <cstddef>
#include <string>

namespace cvn {

// The largest netlist file read, in bytes.
inline constexpr std::size_t kLargestNetlistBytes = std::size_t{256} << 20;

// Reads the whole of a regular file into text. Close-on-exec, so no child
// spawned meanwhile inherits the descriptor; O_NONBLOCK and the regular-file
// check make a FIFO, a directory or a device fail at once (errno EINVAL for
// anything but a regular file) instead of waiting for a writer or reading
// without end; a file larger than kLargestNetlistBytes fails with EFBIG.
// Returns false with errno set. largest_bytes replaces kLargestNetlistBytes.
[[nodiscard]] bool read_netlist_file(const std::string& path, std::string* text,
                                     std::size_t largest_bytes = kLargestNetlistBytes) noexcept;

// read_netlist_file, throwing std::invalid_argument: "netlist not found:
// <path>", or "cannot read netlist <path>: <reason>".
[[nodiscard]] std::string read_netlist_text(const std::string& path);

}  // namespace cvn
