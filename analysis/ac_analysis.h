#pragma once

// AC figures of an amplifier from its complex response: magnitude and phase,
// unity-gain bandwidth and phase margin. Pure functions: they validate their
// input and report problems in the Result, never by exception.

#include "core/result.h"

namespace cvn {

// magnitude_db[i] = 20 log10 |H|, phase_deg[i] = the principal value of arg H
// in (-180, 180], not unwrapped; frequency_hz is copied. INVALID_INPUT for
// vectors of unequal length, no points, non-finite values or a point of
// magnitude 0.
[[nodiscard]] Result<AcDerivedView> derive_ac_view(const AcResponse& response);

// The unity-gain frequency: where magnitude_db first falls strictly below 0,
// interpolated linearly in frequency and dB between the two points around
// the crossing; the phase margin is 180 + the phase interpolated likewise.
// A gain that never falls below 0 dB gives the last frequency and a margin of
// 0; one below 0 dB from the first point gives the first frequency and
// 180 + its phase. Frequencies are taken in the order given.
[[nodiscard]] Result<UgbwPhaseMargin> calculate_ugbw_and_phase_margin(const AcDerivedView& view);

}  // namespace cvn
