#include "python/batch_native/bindings.h"

namespace corvantide::batch_native {

// The native batch runner's binding is registered here.
void register_batch(pybind11::module_&) {}

}  // namespace corvantide::batch_native
