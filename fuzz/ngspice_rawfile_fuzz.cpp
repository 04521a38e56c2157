// The rawfile reader on arbitrary files, against itself on the same bytes in
// memory: same status, same message, same plots bit for bit, whatever the
// size of the read buffer (taken from the input's first byte, so that lines
// and rows cross its boundaries), into std::vectors and into one block per
// plot alike, in columns and in the file's rows. Checks the invariants of
// every plot.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_files.h"
#include "results/ngspice_rawfile.h"

namespace {

bool same_vector(const cvn::Vector& a, const cvn::Vector& b) {
  return a.name == b.name && a.type == b.type && a.is_complex == b.is_complex && a.values.size() == b.values.size() &&
         (a.values.empty() || std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(double)) == 0);
}

bool same_plot(const cvn::Plot& a, const cvn::Plot& b) {
  if (a.name != b.name || a.title != b.title || a.scale != b.scale || a.is_complex != b.is_complex ||
      a.truncated != b.truncated || a.vectors.size() != b.vectors.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.vectors.size(); ++i) {
    if (!same_vector(a.vectors[i], b.vectors[i])) return false;
  }
  return true;
}

void check_plot(const cvn::Plot& plot) {
  if (plot.vectors.empty()) {
    cvn::fuzz::check(plot.scale.empty());
    return;
  }
  const cvn::Vector& scale = plot.vectors.front();
  cvn::fuzz::check(plot.scale == scale.name && !scale.is_complex);
  for (const cvn::Vector& vector : plot.vectors) {
    cvn::fuzz::check(!vector.name.empty() && !vector.type.empty());
    cvn::fuzz::check(vector.is_complex == (plot.is_complex && &vector != &scale));
    if (vector.is_complex) cvn::fuzz::check(vector.values.size() % 2 == 0);
    // No partial row: every vector has as many points as the scale.
    cvn::fuzz::check(vector.point_count() == scale.point_count());
  }
}

// The block read's plot with its values copied back into the vectors, after
// checking that they lie inside its block.
cvn::Plot unblocked(const cvn::RawfileBlockPlot& block_plot) {
  cvn::Plot plot = block_plot.plot;
  cvn::fuzz::check(block_plot.block != nullptr && block_plot.values.size() == plot.vectors.size());
  const double* const first = block_plot.block->data();
  const double* const last = first + block_plot.block->size();
  for (std::size_t v = 0; v < plot.vectors.size(); ++v) {
    const std::span<const double> values = block_plot.values[v];
    cvn::fuzz::check(plot.vectors[v].values.empty());
    cvn::fuzz::check(values.empty() || (values.data() >= first && values.data() + values.size() <= last));
    if (block_plot.point_stride_doubles == 0) {
      plot.vectors[v].values.assign(values.begin(), values.end());
      continue;
    }
    // The rows layout: a point every point_stride_doubles.
    const std::size_t width = plot.vectors[v].is_complex ? 2 : 1;
    cvn::fuzz::check(values.size() == (block_plot.points == 0
                                           ? 0
                                           : (block_plot.points - 1) * block_plot.point_stride_doubles + width));
    for (std::size_t point = 0; point < block_plot.points; ++point) {
      const double* const value = values.data() + point * block_plot.point_stride_doubles;
      plot.vectors[v].values.insert(plot.vectors[v].values.end(), value, value + width);
    }
  }
  return plot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t buffer_bytes = size > 0 ? 1 + data[0] : 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = cvn::fuzz::write_file("fuzz.raw", bytes.data(), bytes.size());

  const auto from_file = cvn::read_ngspice_rawfile(path, cvn::RawfileReadOptions{buffer_bytes});
  const auto from_memory = cvn::read_ngspice_rawfile_bytes(bytes, path);
  const auto default_buffer = cvn::read_ngspice_rawfile(path);
  const bool populate = size > 1 && (data[1] & 1) != 0;
  const auto blocks = cvn::read_ngspice_rawfile_blocks(path, cvn::RawfileReadOptions{buffer_bytes, populate});
  cvn::fuzz::check(blocks.status == from_memory.status && blocks.message == from_memory.message);
  cvn::fuzz::check(blocks.data.size() == from_memory.data.size());
  for (std::size_t i = 0; i < blocks.data.size(); ++i) {
    cvn::fuzz::check(same_plot(unblocked(blocks.data[i]), from_memory.data[i]));
  }

  const auto rows = cvn::read_ngspice_rawfile_blocks(
      path, cvn::RawfileReadOptions{buffer_bytes, populate, cvn::RawfileLayout::ROWS});
  cvn::fuzz::check(rows.status == from_memory.status && rows.message == from_memory.message);
  cvn::fuzz::check(rows.data.size() == from_memory.data.size());
  for (std::size_t i = 0; i < rows.data.size(); ++i) {
    cvn::fuzz::check(same_plot(unblocked(rows.data[i]), from_memory.data[i]));
  }

  for (const auto* result : {&from_file, &from_memory, &default_buffer}) {
    cvn::fuzz::check(result->ok() == result->message.empty());
    cvn::fuzz::check(result->ok() == !result->data.empty());
    if (!result->ok()) {
      cvn::fuzz::check(result->status == cvn::ResultStatus::PARSE_ERROR);
      // "<what was expected>: <path>: <where>"
      cvn::fuzz::check(result->message.rfind("expected ", 0) == 0);
      cvn::fuzz::check(result->message.find(": " + path + ": ") != std::string::npos);
    }
    for (const cvn::Plot& plot : result->data) check_plot(plot);
  }
  for (const auto* result : {&from_file, &default_buffer}) {
    cvn::fuzz::check(result->status == from_memory.status && result->message == from_memory.message);
    cvn::fuzz::check(result->data.size() == from_memory.data.size());
    for (std::size_t i = 0; i < from_memory.data.size(); ++i) {
      cvn::fuzz::check(same_plot(result->data[i], from_memory.data[i]));
    }
  }
  return 0;
}
