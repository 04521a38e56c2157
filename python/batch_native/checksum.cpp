/*
 * Gives Python a CRC-32C over any contiguous buffer, which can be computed piece by piece by
 * passing each result on as the next value.
 */
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

#include "python/batch_native/bindings.h"
#include "results/crc32c.h"

namespace py = pybind11;

namespace corvantide::batch_native {

void register_checksum(py::module_& m) {
  m.def(
      "crc32c",
      [](const py::buffer& data, std::uint32_t value) {
        const py::buffer_info info = data.request();
        if (!PyBuffer_IsContiguous(info.view(), 'C')) throw py::value_error("crc32c needs a contiguous buffer");
        const auto size = static_cast<std::size_t>(info.size) * static_cast<std::size_t>(info.itemsize);
        // Declared after info, so the GIL is back before info releases the buffer it keeps alive
        // during the checksum.
        py::gil_scoped_release unlocked;
        return cvn::crc32c(info.ptr, size, value);
      },
      py::arg("data"), py::arg("value") = 0,
      "CRC-32C of a contiguous buffer's bytes, continuing from value (the CRC of the bytes before).");
}

}  // namespace corvantide::batch_native
