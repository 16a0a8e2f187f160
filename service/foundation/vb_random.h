// The pseudo-random generator of the Windows form runtime: Rnd and Randomize,
// a 24-bit linear congruential generator. Without Randomize every run yields
// the same sequence (0.7055475, 0.533424, 0.5795186, ...).
#pragma once

#include <cstdint>

namespace VBRandom {

// Rnd(number): number > 0 (the default) gives the next value in [0, 1);
// 0 repeats the last value; a negative number reseeds from its bits first,
// so the same negative number always gives the same value.
float Rnd(float number = 1.0f);
// Randomize(number) mixes the number's high 32 bits into the seed;
// Randomize() uses the timer (seconds since midnight, plat::Now()).
void Randomize(double number);
void Randomize();

// The raw 24-bit seed (for tests and saving/restoring the sequence).
std::uint32_t Seed();
void SetSeed(std::uint32_t seed);
constexpr std::uint32_t kInitialSeed = 0x50000;

}  // namespace VBRandom
