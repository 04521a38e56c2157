#pragma once

namespace cvn {

// The library's version text, "0.1.0".
[[nodiscard]] const char* version() noexcept;

}  // namespace cvn
