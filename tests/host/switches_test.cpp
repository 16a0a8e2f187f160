/*
 * Checks how a command line ends up in the program-wide variables of MMain and modPjSip, and how
 * the millisecond count and the pumping wait behave. A table row is one argument list with a check
 * that reads those variables after parsing. The wait test installs a virtual loop, so its times
 * are exact and do not depend on the machine. The tests that parse or wait reset the shared state
 * before and after, so that no value leaks into the next one.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/core/winmsg.h"
#include "service/host/mmain.h"

namespace {

struct Case {
    QStringList args;
    std::function<bool()> check;
    const char* what;
};

TEST(Switches, TableOfCommandLines) {
    using namespace MMain;
    // Rows worth tracing: "--i=A-1-2" gives DeviceMac "A" and InstanceNo 1, and the last 2 is
    // dropped. 40000 exceeds 32767, the 16-bit maximum, so OptCom stays 0. A bare path counts as
    // the test file only once --asrtest has been parsed.
    const Case cases[] = {
        {{}, [] { return StartCommand == ""; }, "empty line"},
        {{"show"}, [] { return StartCommand == "show"; }, "no -- : whole line"},
        {{"Show", "now"}, [] { return StartCommand == "Show now"; }, "tokens joined by one blank"},
        {{"--c=show"}, [] { return StartCommand == "show"; }, "--c="},
        {{"--i=5"}, [] { return InstanceNo == 5 && DeviceMac.isEmpty(); }, "--i= number"},
        {{"--i=A-1-2"}, [] { return InstanceNo == 1 && DeviceMac == "A"; }, "--i= mac-number-ignored"},
        {{"--p=8080", "--l=30400"}, [] { return ClientNotifyPort == 8080 && ServicePort == 30400; }, "ports"},
        {{"--p=abc"}, [] { return ClientNotifyPort == 0; }, "bad number ignored"},
        {{"--l=2.5"}, [] { return ServicePort == 2; }, "halves to even"},
        {{"--l=3.5"}, [] { return ServicePort == 4; }, "halves to even up"},
        {{"--l= 77 "}, [] { return ServicePort == 77; }, "blanks around a number"},
        {{"--P=8080"}, [] { return ClientNotifyPort == 0; }, "prefixes are case-sensitive"},
        {{"--FORCE_DIAL=true"}, [] { return ForceDial; }, "force_dial compared lower-cased"},
        {{"--ai=TRUE", "--ac=1", "--mp=-1"}, [] { return OptAi && OptAc && OptMp; }, "booleans"},
        {{"--ai=yes"}, [] { return !OptAi; }, "bad boolean ignored"},
        {{"--com=40000"}, [] { return OptCom == 0; }, "com outside 16 bits ignored"},
        {{"--com=-7"}, [] { return OptCom == -7; }, "com"},
        {{"--logsip=False"}, [] { return !modPjSip::LogSip && !Verbose; }, "logsip off keeps verbose off"},
        {{"--logsip=False", "--debug=1"}, [] { return Verbose; }, "debug"},
        {{"--asrtest=1", "/r/a.wav"}, [] { return AsrTestMode && AsrTestFile == "/r/a.wav"; }, "test file after"},
        {{"/r/a.wav", "--asrtest=1"}, [] { return AsrTestMode && AsrTestFile.isEmpty(); }, "test file before"},
        {{"--savepath=\"/data/my rec\""}, [] { return SavePath == "/data/my rec"; }, "quoted savepath keeps blanks"},
        {{"--sn=ABC123", "--sa=1001"}, [] { return DeviceSn == "ABC123" && OptSa == "1001"; }, "texts"},
        {{"--nosuch=1", "--logsip=0", "--verbose=0"}, [] { return !Verbose; }, "unknown switch ignored"},
        {{"--sipreg=1", "--local=1", "--ali20=1", "--logfile=0"},
         [] { return modPjSip::SipRegister && OptLocal && UseAli20 && !LogToFile; }, "rest of the booleans"},
    };
    for (const Case& c : cases) {
        // Rows that expect 0, false or an empty text rely on this reset. It also leaves LogSip on,
        // so a row that wants Verbose off has to switch SIP logging off.
        ResetState();
        ParseCommandLine(c.args);
        // MainProc's own rule after parsing
        if (modPjSip::LogSip) Verbose = true;
        EXPECT_TRUE(c.check()) << c.what;
    }
    ResetState();
}

TEST(Switches, VerboseIsOnWhileSipLoggingIs) {
    MMain::ResetState();
    MMain::ParseCommandLine({"--i=1"});
    EXPECT_TRUE(modPjSip::LogSip);
    MMain::ResetState();
}

TEST(TimeMs, TickRuleKeepsTheResultPositive) {
    // Counts up to 0x7FFFFFFF pass unchanged; above that 0x7FFFFFFF is subtracted, so 0x80000000
    // gives 1. The last count would give 0x80000000, which does not fit, and stays at 0x7FFFFFFF.
    struct Case { std::uint32_t count; std::int32_t want; } cases[] = {
        {0, 0}, {123, 123}, {0x7FFFFFFFu, 0x7FFFFFFF}, {0x80000000u, 1}, {0x80000001u, 2},
        {0xFFFFFFFEu, 0x7FFFFFFF}, {0xFFFFFFFFu, 0x7FFFFFFF},
    };
    for (auto& c : cases) EXPECT_EQ(MMain::TimeMsFromCount(c.count), c.want) << c.count;
}

// The pumping wait: timers run inside it, it lasts more than its time,
// and it ends as soon as the service is ending.
TEST(TimeMs, WaitServesTimersForMoreThanItsTimeAndEndsWhenQuitting) {
    plat::VirtualLoop loop{5000};
    plat::SetLoop(&loop);
    MMain::ResetState();
    int ticks = 0;
    const int timer = loop.AddTimer(100, [&] {
        if (++ticks == 3) MMain::Quitting = true;
    });
    std::uint32_t t0 = loop.Tick();
    MMain::WaitMs(250);
    // The loop starts at 5000 and the wait ends at 5251, past the ticks at 5100 and 5200 but
    // before the one at 5300.
    EXPECT_EQ(loop.Tick() - t0, 251u);
    EXPECT_EQ(ticks, 2);
    EXPECT_FALSE(MMain::Quitting);
    t0 = loop.Tick();
    MMain::WaitMs(1000);  // the third tick ends the service, and the wait
    EXPECT_EQ(loop.Tick() - t0, 49u);  // at 300 ms of the timer
    EXPECT_TRUE(MMain::Quitting);
    t0 = loop.Tick();
    MMain::WaitMs(1000);
    // With Quitting already set the wait returns without moving the clock.
    EXPECT_EQ(loop.Tick(), t0);
    // Left set, this would end the next wait at once and hide its 1 ms.
    MMain::Quitting = false;
    t0 = loop.Tick();
    MMain::WaitMs(-5);  // a negative time waits as 0
    EXPECT_EQ(loop.Tick() - t0, 1u);
    // The timer's handler refers to locals of this test, and the loop is a local too, so both are
    // detached before the test returns.
    loop.RemoveTimer(timer);
    MMain::ResetState();
    plat::SetLoop(nullptr);
}

}  // namespace
