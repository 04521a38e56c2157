#pragma once

// Which of a case's vectors the worker sends to its host (protocol.h): every
// one, or, when the worker was started with --vectors, the named ones, each
// plot's scale when one of those is kept, and every one-point vector (.meas
// results, an operating point), which the host keeps as scalars.

#include <string>
#include <vector>

#include "netlist/ngspice_statements.h"
#include "workers/ngspice/ngspice_library.h"

namespace cvn::worker {

class VectorSelection {
 public:
  void keep_only(std::vector<std::string> names) {
    selective_ = true;
    for (std::string& name : names) names_.push_back(plain(std::move(name)));
  }
  // The plot's vectors to send, in order.
  [[nodiscard]] std::vector<const VectorView*> kept(const PlotView& plot) const {
    std::vector<const VectorView*> kept;
    kept.reserve(plot.vectors.size());
    const VectorView* scale = nullptr;
    bool named = false;
    for (const VectorView& vector : plot.vectors) {
      const std::size_t points = vector.is_complex ? vector.value_count / 2 : vector.value_count;
      if (!selective_ || points == 1) {
        kept.push_back(&vector);
      } else if (vector.name == plot.scale) {
        scale = &vector;
        named = named || is_named(vector.name);
      } else if (is_named(vector.name)) {
        kept.push_back(&vector);
        named = true;
      }
    }
    // The scale comes last among a plot's vectors (NgspiceLibrary::read_plots).
    if (scale != nullptr && named) kept.push_back(scale);
    return kept;
  }

 private:
  // Lower case, and "v(x)" as "x": ngspice names a node's voltage by the node.
  static std::string plain(std::string name) {
    name = cvn::lower_ascii(std::move(name));
    if (name.size() > 3 && name.compare(0, 2, "v(") == 0 && name.back() == ')' &&
        name.find(',') == std::string::npos) {
      name = name.substr(2, name.size() - 3);
    }
    return name;
  }
  [[nodiscard]] bool is_named(const std::string& name) const {
    const std::string wanted = plain(name);
    for (const std::string& kept : names_) {
      if (kept == wanted) return true;
    }
    return false;
  }

  bool selective_ = false;
  std::vector<std::string> names_;
};

}  // namespace cvn::worker
