/*
 * Returns the library's version text, taken directly from CORVANTIDE_VERSION.
 */
#include "workflow/version.h"

namespace cvn {

const char* version() noexcept { return CORVANTIDE_VERSION; }

}  // namespace cvn
