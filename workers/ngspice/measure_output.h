#pragma once

// The results of a netlist's `.meas` statements, read from what ngspice
// prints after each analysis, as `ngspice -b` prints them, except that
// `when` and `param=` measures come with 17 significant digits (the library
// is asked for them, ngspice_library.cpp): those are the doubles ngspice
// computed, where `ngspice -b` prints 6 digits. Other kinds keep the 7 digits
// ngspice prints them with.
//
//   Measurements for Transient Analysis
//   t1                  =   2.02881e-05
//   vmax                =  9.999546e-01 at=  3.000100e-05
//   out of interval
//   .meas tran fhi when v(out)=9 failed!
//
// ngspice evaluates these itself, `param=` measures and measures of other
// measures included, and keeps no vector of them. A measure printed again by
// a later analysis takes the later value. Lines of a measurement section are
// no error lines: a failed measure leaves its case's status alone and is
// reported as missing, with the reason ngspice printed before it.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::worker {

class MeasureOutput {
 public:
  // Forgets the measures of the case before.
  void clear();
  // Reads one output line (without its "stdout "/"stderr " prefix). True
  // when the line belongs to a measurement section. Lines that may be the
  // reason of a failed measure are held until the failure line comes; held
  // lines that turn out to be none are appended to released, for the caller
  // to read as ordinary output (error lines among them).
  bool line(std::string_view text, std::vector<std::string>* released);

  // Ends the section at the end of a case; held lines go to released.
  void end(std::vector<std::string>* released);

  [[nodiscard]] const std::map<std::string, double>& values() const noexcept { return values_; }
  // Measure name -> ngspice's reason, for measures that failed.
  [[nodiscard]] const std::map<std::string, std::string>& missing() const noexcept {
    return missing_;
  }

 private:
  bool in_section_ = false;
  std::vector<std::string> held_;  // lines since the last value or failure: a reason, or not
  std::string reason_;
  std::map<std::string, double> values_;
  std::map<std::string, std::string> missing_;
};

}  // namespace cvn::worker
