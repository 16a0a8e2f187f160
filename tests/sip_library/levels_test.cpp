// The level arithmetic of the wrapper and how the bridge keeps a factor.
#include <gtest/gtest.h>

#include "sip_library/pjsua_vr.h"
#include "sip_library/ua/conf.h"

using namespace pjsip_vr;

namespace {

// Three ranges meet here: 1 to 100 gives level / 100, 101 to 9999 gives 1 + (level - 100) / 10000,
// and from 10000 it is level / 100 again. So 150 gives 1.005, while 10000 jumps to 100. Zero and
// below give 0.
TEST(Levels, LevelToFactorTable) {
    struct Case {
        int level;
        float factor;
    };
    const Case cases[] = {{50, 0.5f},   {1, 0.01f},      {99, 0.99f},     {100, 1.0f}, {150, 1.005f},
                          {101, 1.0001f}, {9999, 1.9899f}, {10000, 100.0f}, {25000, 250.0f},
                          {0, 0.0f},    {-5, 0.0f}};
    for (const auto& c : cases) EXPECT_NEAR(LevelToFactor(c.level), c.factor, 1e-5) << c.level;
}

// The rows fit level / 128 cut toward zero, plus 1: 383 gives 2 + 1 = 3, -127 gives 0 + 1 = 1, and
// -256 gives -2 + 1 = -1.
TEST(Levels, StepFactorTable) {
    struct Case {
        int level;
        float factor;
    };
    const Case cases[] = {{-255, 0}, {-128, 0}, {-127, 1}, {0, 1}, {127, 1}, {128, 2},
                          {255, 2},  {256, 3},  {320, 3},  {383, 3}, {384, 4}, {-256, -1}, {-300, -1}};
    for (const auto& c : cases) EXPECT_EQ(StepFactor(c.level), c.factor) << c.level;
}

TEST(Levels, BridgeKeepsFactorsInSteps) {
    struct Case {
        int level;       // a 128-step level
        bool accepted;
        int readBack;    // the level read back afterwards
    };
    const Case cases[] = {{-128, true, -128}, {320, true, 256}, {0, true, 0},
                          {128, true, 128},   {-256, false, 0}, {512, true, 512}};
    for (const auto& c : cases) {
        // A new bridge for each row, so a refused factor reads back as the initial level 0 and not
        // as the previous row's.
        ua::Conf conf;
        conf.SetPort(0, std::make_shared<ua::Port>("sound"));
        ua::Status st = conf.AdjustRxLevel(0, StepFactor(c.level));
        EXPECT_EQ(st == ua::kSuccess, c.accepted) << c.level;
        ua::PortInfo pi;
        ASSERT_EQ(conf.GetPortInfo(0, &pi), ua::kSuccess);
        // Reading back loses the part below a whole step: 320 becomes factor 3, which returns as
        // (3 - 1) * 128 = 256.
        EXPECT_EQ(FactorToStepLevel(pi.rxLevel), c.readBack) << c.level;
    }
}

TEST(Levels, RefusedFactorLeavesTheLevelAsItWas) {
    ua::Conf conf;
    conf.SetPort(0, std::make_shared<ua::Port>("sound"));
    ASSERT_EQ(conf.AdjustTxLevel(0, 3.0f), ua::kSuccess);
    EXPECT_NE(conf.AdjustTxLevel(0, -1.0f), ua::kSuccess);
    ua::PortInfo pi;
    conf.GetPortInfo(0, &pi);
    EXPECT_FLOAT_EQ(pi.txLevel, 3.0f);
    // Factors between the steps are kept the bridge's way, in 1/128 steps.
    ASSERT_EQ(conf.AdjustTxLevel(0, LevelToFactor(150)), ua::kSuccess);
    conf.GetPortInfo(0, &pi);
    // 1.005 * 128 is 128.64, cut to 128 steps, which is exactly 1.0.
    EXPECT_FLOAT_EQ(pi.txLevel, 1.0f);
    ASSERT_EQ(conf.AdjustTxLevel(0, 0.25f), ua::kSuccess);
    conf.GetPortInfo(0, &pi);
    // 0.25 is exactly 32 steps of 1/128, so it comes back unchanged.
    EXPECT_FLOAT_EQ(pi.txLevel, 0.25f);
}

}  // namespace
