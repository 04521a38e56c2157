#pragma once

// Small PSF ASCII files written by hand in the layout the simulator writes:
// quoted header pairs, TYPE entries with PROP( ... ) blocks, SWEEP, TRACE,
// VALUE and END, CR LF line ends where noted.

#include <string>

namespace cvn::test {

// Joins lines with CR LF, as files copied from Windows hosts have them.
inline std::string crlf(const std::string& lf_text) {
  std::string out;
  for (char c : lf_text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// An operating point: type words, PROP blocks after some rows, names with
// escaped characters, numbers written 778810., 1 and -1.5e-3.
inline const std::string dc_op_psf = R"(HEADER
"PSFversion" "1.00"
"simulator" "spectre"
"analysis type" "dc"
TYPE
"V" FLOAT DOUBLE PROP(
"units" "V"
"key" "node"
"tolerance" 1.00000e-06
)
"I" FLOAT DOUBLE PROP(
"units" "A"
"key" "branch"
)
VALUE
"V1:p" "I" -1.5e-3 PROP(
"units" "A"
)
"out" "V" 1
"I0.net\<3\>" "V" 778810.
"vdd!" "V" 1.800000000000000e+00
"bias" (0.25 0.5)
"bias" "V" 0.75
END
"late" "V" 9
)";

// A DC sweep: a sweep row, then one row per trace.
inline const std::string dc_sweep_psf = R"(HEADER
"PSFversion" "1.00"
"analysis type" "dc"
TYPE
"sweep" FLOAT DOUBLE PROP(
"key" "sweep"
)
"V" FLOAT DOUBLE PROP(
"units" "V"
)
SWEEP
"vin" "sweep" PROP(
"units" "V"
)
TRACE
"out" "V"
"mid" "V"
VALUE
"vin" 0
"out" 0.000000000000000e+00
"mid" 0
"vin" 5e-01
"out" 2.500000000000000e-01
"mid" 0.125
"vin" 1
"out" 5.000000000000000e-01
"mid" 0.25
END
)";

// An AC sweep of a one-pole low-pass at 1 kHz, three points, complex traces.
inline const std::string ac_psf = R"(HEADER
"PSFversion" "1.00"
"analysis type" "ac"
TYPE
"sweep" FLOAT DOUBLE PROP(
"key" "sweep"
)
"V" COMPLEX DOUBLE PROP(
"units" "V"
)
SWEEP
"freq" "sweep" PROP(
"units" "Hz"
)
TRACE
"out" "V"
"in" "V"
VALUE
"freq" 1.000000000000000e+02
"out" (0.990099 -0.0990099)
"in" (1 0)
"freq" 1000
"out" (0.5 -0.5)
"in" (1 0)
"freq" 1.0e+04
"out" (0.00990099 -0.0990099)
"in" (1 0)
END
)";

// A transient: a time row, then one row per trace.
inline const std::string tran_psf = R"(HEADER
"PSFversion" "1.00"
"analysis type" "tran"
TYPE
"sweep" FLOAT DOUBLE PROP(
"key" "sweep"
)
"V" FLOAT DOUBLE PROP(
"units" "V"
)
SWEEP
"time" "sweep" PROP(
"units" "s"
)
TRACE
"V1:p" "I" PROP(
"units" "A"
)
"out" "V"
VALUE
"time" 0
"V1:p" -1.5e-3
"out" 0
"time" 1e-09
"V1:p" -1.0e-3
"out" 0.5
"time" 2.000000000000000e-09
"V1:p" -5e-4
"out" 0.75
END
)";

// An AC sweep whose traces are one group of three: each point is the group
// row (the first member) and two unnamed rows (the other members).
inline const std::string ac_group_psf = R"(HEADER
"PSFversion" "1.00"
"analysis type" "ac"
TYPE
"sweep" FLOAT DOUBLE PROP(
"key" "sweep"
)
"V" COMPLEX DOUBLE PROP(
"units" "V"
)
SWEEP
"freq" "sweep" PROP(
"units" "Hz"
)
TRACE
"group" GROUP 3
"a" "V"
"b" "V" PROP(
"units" "V"
)
"c" "V"
VALUE
"freq" 10
"group" (1 2)
(3 4)
(5 6)
"freq" 20
"group" (7 8)
(9 10)
(11 12)
END
)";

}  // namespace cvn::test
