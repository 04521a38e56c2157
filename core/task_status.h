#pragma once

#include <cstdint>

namespace cvn {

// How one case ended. The values are stored in results and cross into Python
// unchanged, so every member is numbered explicitly.
enum class TaskStatus : std::int32_t {
  SUCCESS = 0,
  SIMULATION_FAILED = 1,
  STARTUP_FAILED = 2,
  TIMEOUT = 3,
  TRANSPORT_FAILURE = 4,
  EXCEPTION = 5,
};

// Static lower-case text of a status; "unknown" for a value outside the enumeration.
// Never returns a null pointer.
[[nodiscard]] const char* to_string(TaskStatus status) noexcept;

}  // namespace cvn
