#pragma once

// How long a transient waveform takes to settle to a target value.

#include "core/result.h"

namespace cvn {

// The time after which every sample stays inside target_value +- |target_value|
// x error_band (a sample on an edge is inside): the time stamp of the first
// sample after the last one outside the band; 0.0 when no sample is outside;
// the last time stamp when the waveform ends outside. Time stamps are taken
// as given, without interpolation. INVALID_INPUT for vectors of unequal
// length, no samples, a non-finite target or band, a negative band, or
// non-finite samples.
[[nodiscard]] Result<double> calculate_settling_time(const TranWaveform& waveform, double target_value,
                                                     double error_band);

}  // namespace cvn
