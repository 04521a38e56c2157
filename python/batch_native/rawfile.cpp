#include "python/batch_native/bindings.h"

namespace corvantide::batch_native {

// The rawfile reader's binding (read_rawfile) is registered here.
void register_rawfile(pybind11::module_&) {}

}  // namespace corvantide::batch_native
