// Level arithmetic of the wrapper, shared with its tests.
#pragma once

#include <cstdint>

namespace pjsip_vr {

// The play and record level: 1..99 -> level/100, 100 -> 1, 101..9999 ->
// 1 + (level-100)/10000, 10000 and above -> level/100, 0 and below -> 0.
float LevelToFactor(std::int32_t level);
// The 128-step microphone and speaker level: level/128 (toward zero) + 1.
float StepFactor(std::int32_t level);
// A factor read back as a 128-step level: (f - 1, fraction dropped) * 128.
std::int32_t FactorToStepLevel(float f);

}  // namespace pjsip_vr
