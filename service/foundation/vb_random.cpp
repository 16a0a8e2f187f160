/*
 * Keeps one 24-bit seed for the whole program: Rnd steps it and returns it as a fraction of 2^24,
 * while Randomize and SetSeed change where the sequence goes on.
 */
#include "service/foundation/vb_random.h"

#include <cstring>

#include "platform/core/winmsg.h"

namespace VBRandom {
namespace {

std::uint32_t g_seed = kInitialSeed;

// Mixes the upper and lower halves of a 32-bit pattern into bits 8..23.
void mix(std::uint32_t bits) {
    std::uint32_t v = ((bits & 0xFFFFu) ^ (bits >> 16)) << 8;
    // The low eight bits of the old seed survive, so the same number repeats a sequence only from
    // the same low bits.
    g_seed = (g_seed & 0xFF0000FFu) | (v & 0x00FFFF00u);
    g_seed &= 0xFFFFFFu;
}

}  // namespace

float Rnd(float number) {
    if (number != 0.0f) {
        if (number < 0.0f) {
            std::uint32_t bits;
            std::memcpy(&bits, &number, sizeof bits);
            // Folds the top byte in before the mask drops it: -1.0f is 0xBF800000 and gives
            // 0x8000BF.
            g_seed = (bits + (bits >> 24)) & 0xFFFFFFu;
        }
        g_seed = static_cast<std::uint32_t>((static_cast<std::uint64_t>(g_seed) * 0x43FD43FDu + 0xC39EC3u) & 0xFFFFFFu);
    }
    // A float holds 24 bits exactly, so the result stays below 1.
    return static_cast<float>(g_seed) / 16777216.0f;
}

void Randomize(double number) {
    std::uint64_t bits;
    std::memcpy(&bits, &number, sizeof bits);
    mix(static_cast<std::uint32_t>(bits >> 32));
}

void Randomize() {
    plat::LocalTime t = plat::Now();
    float timer = static_cast<float>(t.hour * 3600 + t.minute * 60 + t.second) + static_cast<float>(t.millisecond) / 1000.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &timer, sizeof bits);
    mix(bits);
}

std::uint32_t Seed() { return g_seed; }
void SetSeed(std::uint32_t seed) { g_seed = seed & 0xFFFFFFu; }

}  // namespace VBRandom
