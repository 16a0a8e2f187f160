// The runtime's 24-bit generator that the port search steps by.
#include <gtest/gtest.h>

#include <cmath>

#include "service/foundation/vb_random.h"

namespace {

TEST(VBRandom, TheUnseededSequenceIsTheRuntimes) {
    VBRandom::SetSeed(VBRandom::kInitialSeed);
    const float want[] = {0.7055475f, 0.533424f, 0.5795186f, 0.2895625f, 0.301948f,
                          0.7747401f, 0.01401764f, 0.7607236f, 0.81449f, 0.7090379f};
    for (float w : want) EXPECT_NEAR(VBRandom::Rnd(), w, 5e-7);
    // the seed is the 24-bit state: value = seed / 2^24
    EXPECT_FLOAT_EQ(VBRandom::Rnd(0), static_cast<float>(VBRandom::Seed()) / 16777216.0f);
}

TEST(VBRandom, ZeroRepeatsAndANegativeNumberReseedsTheSameWay) {
    VBRandom::SetSeed(VBRandom::kInitialSeed);
    float a = VBRandom::Rnd();
    EXPECT_EQ(VBRandom::Rnd(0), a);
    EXPECT_EQ(VBRandom::Rnd(0.0f), a);
    float n1 = VBRandom::Rnd(-1);
    VBRandom::Rnd();
    EXPECT_EQ(VBRandom::Rnd(-1), n1);
    EXPECT_NEAR(n1, 0.224007f, 1e-6);
}

TEST(VBRandom, RandomizeChangesOnlyTheMiddleBitsOfTheSeed) {
    VBRandom::SetSeed(0xAB00CD);
    VBRandom::Randomize(1.0);  // high word of 1.0 is 0x3FF00000
    // the low byte stays, bits 8..23 become (low half ^ high half) << 8
    EXPECT_EQ(VBRandom::Seed(), 0x3FF0CDu);
    VBRandom::SetSeed(VBRandom::kInitialSeed);
    VBRandom::Randomize(12345.678);
    float x = VBRandom::Rnd();
    VBRandom::SetSeed(VBRandom::kInitialSeed);
    VBRandom::Randomize(12345.678);
    EXPECT_EQ(VBRandom::Rnd(), x);  // same number, same sequence
}

TEST(VBRandom, StepsOfTheSearchRoundHalvesToEven) {
    VBRandom::SetSeed(VBRandom::kInitialSeed);
    int steps[10];
    for (int& s : steps) s = static_cast<int>(std::nearbyint(VBRandom::Rnd() * 10.0f));
    const int want[10] = {7, 5, 6, 3, 3, 8, 0, 8, 8, 7};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(steps[i], want[i]) << i;
    EXPECT_EQ(std::nearbyint(2.5f), 2.0f);
    EXPECT_EQ(std::nearbyint(3.5f), 4.0f);
}

}  // namespace
