// The simulated box seen through its SDK calls and its test driver.
#include <QProcess>
#include <QRegularExpression>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include "tests/support/file_size_limit.h"
#include "tests/support/hostile_files.h"
#include "tests/voicebox/box_fixture.h"

using namespace vbtest;
using vbox::CallerId;
using vbox::Far;
using Lines = std::vector<std::string>;

vbox::Driver* vbtest::DefaultBox() { return VoiceBoxSimDriver(); }

namespace {

// A file that cannot be opened gives an empty vector, not an error, so callers check the size
// before they read fixed offsets.
std::vector<unsigned char> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Joins four bytes, lowest first, so the bytes 0x80 0x3e 0 0 give 16000. The caller makes sure
// that at + 3 lies inside the data.
std::uint32_t Le32(const std::vector<unsigned char>& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

std::vector<std::int16_t> Samples(const std::vector<unsigned char>& wav) {
    std::vector<std::int16_t> v;
    // Sound data begins after the 44-byte header that these recordings have. The bound i + 1 drops
    // an odd last byte instead of reading past the end.
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
        v.push_back(static_cast<std::int16_t>(wav[i] | wav[i + 1] << 8));
    return v;
}

// ---- the event record ------------------------------------------------------------

TEST_F(BoxTest, EventRecordHasItsFieldsAtTheirOffsets) {
    box->SetChannels({111, 222}, qnv::kCapPolarity);
    Open(2);
    ASSERT_TRUE(box->Ring("13912345678", CallerId::BeforeFirstRing, 1));
    // With the number sent before the first ring, it comes at 300 ms and the ring at 800 ms, so
    // 400 ms lets exactly one record through.
    loop.Advance(400);
    ASSERT_EQ(raw.size(), 1u);
    const plat::Record& r = raw[0];
    ASSERT_EQ(r.size(), 652u);
    // Starting from zeros means the comparison also covers the bytes no field uses: a stray value
    // anywhere in the 652 bytes fails it.
    std::vector<unsigned char> want(652, 0);
    want[2] = 1;                            // channel 1
    want[4] = 4;                            // event 4: caller number
    std::string number = "13912345678";     // result 0, data from offset 20, NUL padded
    std::copy(number.begin(), number.end(), want.begin() + 20);
    EXPECT_EQ(std::vector<unsigned char>(r.begin(), r.end()), want);
}

TEST_F(BoxTest, EventRecordEncodesNegativeResultsAndLongDataLittleEndian) {
    qnv::EventRecord e;
    e.channel = -2;
    e.type = 0x01020304;
    e.result = -1;
    e.data = std::string(700, 'x');
    std::string b = e.Encode();
    ASSERT_EQ(b.size(), 652u);
    // The channel is two bytes at offset 2, so -2 is fe ff; the type follows at offset 4, lowest
    // byte first. The length is passed to std::string because the text begins with NUL bytes.
    EXPECT_EQ(b.substr(0, 8), std::string("\x00\x00\xfe\xff\x04\x03\x02\x01", 8));
    EXPECT_EQ(b.substr(8, 4), std::string(4, '\0'));
    EXPECT_EQ(b.substr(12, 4), std::string("\xff\xff\xff\xff", 4));
    EXPECT_EQ(b.substr(20, 599), std::string(599, 'x'));  // the last data byte stays NUL
    // The data field runs from offset 20 to 619 and keeps its last byte as NUL, so 700 characters
    // are cut to 599. What remains is 652 - 619 = 33 zero bytes.
    EXPECT_EQ(b.substr(619), std::string(33, '\0'));
    qnv::EventRecord back;
    ASSERT_TRUE(qnv::EventRecord::Decode(b.data(), b.size(), back));
    EXPECT_EQ(back.channel, -2);
    EXPECT_EQ(back.type, 0x01020304);
    EXPECT_EQ(back.result, -1);
    EXPECT_EQ(back.data, std::string(599, 'x'));
    // One byte short of a full record is refused, so a truncated message cannot be read as an
    // event.
    EXPECT_FALSE(qnv::EventRecord::Decode(b.data(), 651, back));
}

TEST_F(BoxTest, EventsAreNeverDeliveredInsideTheCallThatCausesThem) {
    Open();
    // While this flag is up, the fixture's window notes any event it receives in deliveredInCall;
    // that catches a box that sends straight from within a call.
    inCall = true;
    QNV_SetDevCtrl(0, 2, 1);
    QNV_General(0, 85, 3000, "0");
    QNV_General(0, 1, 0, "5");
    inCall = false;
    EXPECT_FALSE(plat::HasPosted());  // not even queued: the box's detection takes time
    loop.Advance(1000);
    EXPECT_FALSE(deliveredInCall);
    // The order is that of the delays, not of the calls: the probe was asked for before the
    // dialing but answers last, at 800 ms. The one digit takes 200 ms after the dial tone is found
    // at 300 ms.
    EXPECT_EQ(Take(), (Lines{"@60 c0 100/1", "@300 c0 106/1 5", "@500 c0 6/0 5", "@800 c0 70/3"}));
}

// ---- open, close, device information, stored values ------------------------------

TEST_F(BoxTest, OpenFailsWhenUnpluggedAndSharedOpensSkipTakenChannels) {
    box->PullUsb();
    EXPECT_EQ(QNV_OpenDevice(0, 0, ""), 0);
    box->PlugUsb();
    box->SetTakenChannels(2);
    EXPECT_EQ(QNV_OpenDevice(0, 0, ""), 0) << "an exclusive open needs every channel";
    std::vector<int> tries;
    // Each of the two taken channels makes one shared open fail; the third try succeeds, and so
    // does a fourth on the box that is already open.
    for (int i = 0; i < 4; ++i) tries.push_back(QNV_OpenDevice(0, 1, ""));
    EXPECT_EQ(tries, (std::vector<int>{0, 0, 1, 1}));
    EXPECT_TRUE(box->IsOpen());
    EXPECT_EQ(QNV_CloseDevice(255, 0), 1);
    EXPECT_FALSE(box->IsOpen());
    EXPECT_EQ(QNV_DevInfo(0, 7), 0) << "a closed box answers nothing";
}

// Closed (or pulled) the box answers every call with 0, as a box that is
// not there; it neither stores nor starts anything.
TEST_F(BoxTest, AClosedBoxAnswersEveryCallWithZero) {
    const std::string wav = TempDir() + "/closed.wav";
    WriteWav(wav, 8000, 1, 16, Sine(440, 3000, 800));
    // The box is opened and given stored values first, so a closed box that still read them back
    // would answer 8 or 5 here, not 0.
    Open();
    QNV_SetParam(0, 1, 8);
    QNV_SetDevCtrl(0, 3, 5);
    ASSERT_EQ(QNV_CloseDevice(255, 0), 1);
    char name[64] = {};
    std::int16_t pcm[16];
    struct Case {
        const char* call;
        std::function<std::int32_t()> run;
    };
    // The file to play exists and is well formed. A missing file would answer -1 on an open box,
    // so the 0 expected here can only come from the box being closed.
    const Case cases[] = {
        {"DevInfo channels", [] { return QNV_DevInfo(0, 7); }},
        {"DevInfo serial", [] { return QNV_DevInfo(0, 6); }},
        {"DevInfo capabilities", [] { return QNV_DevInfo(0, 4); }},
        {"Event window", [&] { return QNV_Event(0, 30, win, "0", "0", 0); }},
        {"General dial", [] { return QNV_General(0, 1, 0, "123"); }},
        {"General DTMF", [] { return QNV_General(0, 2, 0, "1"); }},
        {"General probe", [] { return QNV_General(0, 85, 3000, "0"); }},
        {"SetDevCtrl hook", [] { return QNV_SetDevCtrl(0, 2, 1); }},
        {"GetDevCtrl stored", [] { return QNV_GetDevCtrl(0, 3); }},
        {"GetDevCtrl echo cancelling", [] { return QNV_GetDevCtrl(0, 8); }},
        {"SetParam", [] { return QNV_SetParam(0, 7, 150); }},
        {"GetParam stored", [] { return QNV_GetParam(0, 1); }},
        {"GetParam default", [] { return QNV_GetParam(0, 7); }},
        {"PlayFile start", [&] { return QNV_PlayFile(0, 1, 0, 0, wav.c_str()); }},
        {"RecordFile start", [&] { return QNV_RecordFile(0, 1, 5, 3, const_cast<char*>((wav + ".rec").c_str())); }},
        {"RecordFile final name", [&] { return QNV_RecordFile(0, 8, 1, sizeof name, name); }},
        {"RecordBuf start", [] { return QNV_RecordBuf(0, 1, 0, 0, nullptr); }},
        {"RecordBuf read", [&] { return QNV_RecordBuf(0, 2, 1, sizeof pcm, pcm); }},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(), 0) << c.call;
    EXPECT_FALSE(box->LineOffHook());
    EXPECT_EQ(box->Playbacks(), 0);
    EXPECT_EQ(box->Recordings(), 0);
    // Longer than the 800 ms of a probe or the 500 ms of a one-digit dial, so anything that had
    // started in spite of the 0 would have posted its event by now.
    loop.Advance(2000);
    EXPECT_TRUE(Take().empty());
    QProcess::execute("rm", {"-rf", QString::fromStdString(wav.substr(0, wav.rfind('/')))});
}

TEST_F(BoxTest, DeviceInformationPerChannel) {
    // The extra bit 1 makes the capability word more than the polarity flag alone, so the test has
    // to mask out 2048 and not compare the whole value.
    box->SetChannels({20231111, 20232222, 20233333}, qnv::kCapPolarity | 1);
    Open();
    EXPECT_EQ(QNV_DevInfo(0, 7), 3);
    EXPECT_EQ(QNV_DevInfo(0, 6), 20231111);
    EXPECT_EQ(QNV_DevInfo(2, 6), 20233333);
    EXPECT_EQ(QNV_DevInfo(1, 4) & 2048, 2048);
    // Channels count from 0, so with three of them number 3 is the first that does not exist; it
    // answers 0 like a closed box.
    EXPECT_EQ(QNV_DevInfo(3, 6), 0);
    // The channel set may be replaced while the box is open; the new capabilities are seen at the
    // next query.
    box->SetChannels({5}, 0);
    EXPECT_EQ(QNV_DevInfo(0, 4) & 2048, 0);
}

TEST_F(BoxTest, ParametersAndControlsAreStoredPerChannelAndReadBack) {
    box->SetChannels({1, 2}, 0);
    // Values are written on channel 1 and compared with channel 0 afterwards, so a store shared by
    // all channels would show up as a wrong default.
    Open();
    struct Case { int param, value; } params[] = {{1, 8}, {9, 50}, {50, 7}, {51, 3}, {54, 153}, {28, 3}, {102, 12}};
    for (auto c : params) {
        EXPECT_EQ(QNV_SetParam(1, c.param, c.value), 1);
        EXPECT_EQ(QNV_GetParam(1, c.param), c.value) << c.param;
    }
    EXPECT_EQ(QNV_GetParam(0, 1), 3) << "channel 0 keeps its own busy count";
    EXPECT_EQ(QNV_GetParam(0, 7), 100) << "dial speed before anything set it";
    // Left out are control 2, which moves the hook, control 8, which does not start at 0, and
    // control 31, which reads the microphone. The value -1 shows that the sign survives.
    for (int ctrl : {3, 4, 5, 6, 7, 9, 10, 12, 13, 17, 28}) {
        EXPECT_EQ(QNV_SetDevCtrl(1, ctrl, -1), 1);
        EXPECT_EQ(QNV_GetDevCtrl(1, ctrl), -1) << ctrl;
        EXPECT_EQ(QNV_GetDevCtrl(0, ctrl), 0) << ctrl;
    }
    EXPECT_EQ(QNV_GetDevCtrl(0, 8), 1) << "echo cancelling starts on";
}

TEST_F(BoxTest, ControlThirtyOneReadsTheMicrophone) {
    Open();
    // The reading changes with the plug at once, with no time advanced, although the event for the
    // same plug takes 50 ms.
    EXPECT_EQ(QNV_GetDevCtrl(0, 31), 0);
    box->PlugMic();
    EXPECT_EQ(QNV_GetDevCtrl(0, 31), 1);
    box->UnplugMic();
    EXPECT_EQ(QNV_GetDevCtrl(0, 31), 0);
}

TEST_F(BoxTest, CallLogNamesEverySdkCallWithItsResult) {
    Open();
    // Opening the box and subscribing the window are logged too; taking the log here drops them,
    // so the count below covers this test's calls alone.
    box->TakeCalls();
    QNV_SetDevCtrl(0, 2, 1);
    // Entries carry the virtual time of their call, so this step must appear as the difference
    // between the first two ticks.
    loop.Advance(5);
    QNV_General(0, 1, 0, "123");
    char buf[16] = {};
    QNV_RecordFile(0, 8, 99, 16, buf);
    auto calls = box->TakeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].text, "QNV_SetDevCtrl(0,2,1)=1");
    EXPECT_EQ(calls[1].text, "QNV_General(0,1,0,\"123\")=1");
    EXPECT_EQ(calls[1].tick - calls[0].tick, 5u);
    // Handle 99 belongs to no recording, so the result is 0. An output buffer is logged as the
    // word buffer, since its bytes are no input text.
    EXPECT_EQ(calls[2].text, "QNV_RecordFile(0,8,99,16,buffer)=0");
    EXPECT_TRUE(box->TakeCalls().empty());
}

// Every one of the twelve calls is in the log, closed box or open.
TEST_F(BoxTest, CallLogHoldsEachOfTheTwelveCalls) {
    char name[16] = {};
    std::int16_t pcm[8];
    struct Case {
        std::function<void()> call;
        const char* text;
    };
    // The cases run in this order and lean on each other: the first opens the box, a later read
    // returns the 4 stored just before it, and the same read after the close gives 0.
    const Case cases[] = {
        {[] { QNV_OpenDevice(0, 0, "x"); }, "QNV_OpenDevice(0,0,\"x\")=1"},
        {[] { QNV_DevInfo(0, 7); }, "QNV_DevInfo(0,7)=1"},
        {[&] { QNV_Event(0, 30, win, "0", nullptr, 0); }, nullptr},  // the window's handle varies
        {[] { QNV_General(0, 80, 0, nullptr); }, "QNV_General(0,80,0,null)=1"},
        {[] { QNV_SetDevCtrl(0, 3, 4); }, "QNV_SetDevCtrl(0,3,4)=1"},
        {[] { QNV_GetDevCtrl(0, 3); }, "QNV_GetDevCtrl(0,3)=4"},
        {[] { QNV_SetParam(0, 9, 60); }, "QNV_SetParam(0,9,60)=1"},
        {[] { QNV_GetParam(0, 9); }, "QNV_GetParam(0,9)=60"},
        {[] { QNV_PlayFile(0, 22, 77, 0, nullptr); }, "QNV_PlayFile(0,22,77,0,null)=0"},
        {[] { QNV_RecordFile(0, 9, 77, 0, nullptr); }, "QNV_RecordFile(0,9,77,0,null)=0"},
        {[&] { QNV_RecordBuf(0, 2, 77, sizeof pcm, pcm); }, "QNV_RecordBuf(0,2,77,16)=0"},
        {[&] { QNV_RecordFile(0, 8, 77, sizeof name, name); }, "QNV_RecordFile(0,8,77,16,buffer)=0"},
        {[] { QNV_CloseDevice(255, 0); }, "QNV_CloseDevice(255,0)=1"},
        {[] { QNV_GetDevCtrl(0, 3); }, "QNV_GetDevCtrl(0,3)=0"},
    };
    box->TakeCalls();
    for (const auto& c : cases) {
        c.call();
        const auto calls = box->TakeCalls();
        // Exactly one entry per call: a call that went through another SDK call inside the box
        // would be logged twice and fail here.
        ASSERT_EQ(calls.size(), 1u) << (c.text ? c.text : "QNV_Event");
        // The subscribing call has no fixed text because a window handle stands in it, so only its
        // beginning is compared.
        if (c.text) EXPECT_EQ(calls[0].text, c.text);
        else EXPECT_EQ(calls[0].text.rfind("QNV_Event(0,30,", 0), 0u) << calls[0].text;
    }
}

// A handle answers on its own channel, in the states where its operation
// means something; everywhere else the call gives 0.
TEST_F(BoxTest, HandlesAnswerOnTheirChannelInTheirStatesOnly) {
    const std::string dir = TempDir();
    const std::string wav = dir + "/handles.wav";
    // 80000 samples are 10 seconds, and this test never advances the clock, so the playback cannot
    // end by itself while the cases run.
    WriteWav(wav, 8000, 1, 16, Sine(440, 3000, 80000));
    std::string recName = dir + "/handles-rec.wav";
    box->SetChannels({1, 2}, 0);
    Open(2);
    const std::int32_t play = QNV_PlayFile(0, 1, 0, 0, wav.c_str());
    const std::int32_t rec = QNV_RecordFile(0, 1, 5, 3, recName.data());
    ASSERT_GT(play, 0);
    ASSERT_GT(rec, 0);
    char name[8] = {};
    struct Case {
        const char* call;
        std::function<std::int32_t()> run;
        std::int32_t result;
    };
    // One sequence, not separate cases: each answer depends on the state the entries before it
    // left. Calls on the wrong channel stand before the right one, so that a call which wrongly
    // took effect would make the next entry fail. Asking a recording for its final name also stops
    // it, which is why it can no longer be paused afterwards but can still be released once.
    const Case cases[] = {
        {"pause the playback on the other channel", [&] { return QNV_PlayFile(1, 5, play, 0, ""); }, 0},
        {"pause the playback", [&] { return QNV_PlayFile(0, 5, play, 0, ""); }, 1},
        {"pause it again", [&] { return QNV_PlayFile(0, 5, play, 0, ""); }, 0},
        {"resume it", [&] { return QNV_PlayFile(0, 6, play, 0, ""); }, 1},
        {"resume it again", [&] { return QNV_PlayFile(0, 6, play, 0, ""); }, 0},
        {"its volume on the other channel", [&] { return QNV_PlayFile(1, 3, play, 50, "0"); }, 0},
        {"its volume", [&] { return QNV_PlayFile(0, 3, play, 50, "0"); }, 1},
        {"stop it on the other channel", [&] { return QNV_PlayFile(1, 22, play, 0, ""); }, 0},
        {"stop it", [&] { return QNV_PlayFile(0, 22, play, 0, ""); }, 1},
        {"stop it again", [&] { return QNV_PlayFile(0, 22, play, 0, ""); }, 0},
        {"resume the stopped playback", [&] { return QNV_PlayFile(0, 6, play, 0, ""); }, 0},
        {"pause the recording on the other channel", [&] { return QNV_RecordFile(1, 2, rec, 0, nullptr); }, 0},
        {"pause the recording", [&] { return QNV_RecordFile(0, 2, rec, 0, nullptr); }, 1},
        {"resume it", [&] { return QNV_RecordFile(0, 3, rec, 0, nullptr); }, 1},
        {"its volume on the other channel", [&] { return QNV_RecordFile(1, 6, rec, 50, nullptr); }, 0},
        {"its volume", [&] { return QNV_RecordFile(0, 6, rec, 50, nullptr); }, 1},
        {"its final name into a short buffer: the part that fits",
         [&] { return QNV_RecordFile(0, 8, rec, sizeof name, name); }, 7},
        {"pause the stopped recording", [&] { return QNV_RecordFile(0, 2, rec, 0, nullptr); }, 0},
        {"release it on the other channel", [&] { return QNV_RecordFile(1, 9, rec, 0, nullptr); }, 0},
        {"release it", [&] { return QNV_RecordFile(0, 9, rec, 0, nullptr); }, 1},
        {"release it again", [&] { return QNV_RecordFile(0, 9, rec, 0, nullptr); }, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.result) << c.call;
    // The buffer has 8 bytes: 7 characters of the path and the closing NUL, and the call returned
    // 7.
    EXPECT_EQ(std::string(name), recName.substr(0, 7));
    EXPECT_EQ(box->Playbacks(), 0);
    EXPECT_EQ(box->Recordings(), 0);
    QProcess::execute("rm", {"-rf", QString::fromStdString(dir)});
}

// ---- each command and the events it posts ------------------------------------------

// The running case's loop and window, for the table's actions.
plat::VirtualLoop* g_loop = nullptr;
plat::HWND g_window = 0;
// Lets time pass inside an action. The case that lifts while ringing uses it: after 900 ms the
// ring at 800 ms has sounded, and the lift then reports at 930 ms.
void loop_advance(std::uint32_t ms) { g_loop->Advance(ms); }
// For the case that replaces the channels after Open and then subscribes the window once more. The
// table is built before any fixture exists, so its actions cannot capture the window.
plat::HWND test_window() { return g_window; }

// before brings the line into the state the case needs and may be null; act is what gets measured
// and must be set. The events are listed in the order they arrive, with times counted from Mark.
struct CommandCase {
    const char* name;
    std::function<void(vbox::Driver&)> before;  // then Mark()
    std::function<void(vbox::Driver&)> act;
    std::uint32_t run;                          // ms to advance
    Lines events;
};
// The case's name in GoogleTest's lines, not a dump of its bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// One fixture per table row: each case gets a freshly reset box and its own virtual clock, so the
// rows do not depend on each other.
class CommandTest : public BoxTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, PostsItsEventsAtTheirTimes) {
    const CommandCase& c = GetParam();
    g_loop = &loop;
    g_window = win;
    Open();
    // An empty std::function throws when called, so a row without preparation has to be skipped
    // here.
    if (c.before) c.before(*box);
    // Twenty virtual seconds let the events of the preparation pass, such as a ring-back report at
    // 6500 ms, before Mark drops them. Ringing goes on through it: rings at 1, 5001, 10001 and
    // 15001 ms put the next one at 20001 ms, which the ringing probe sees as 1 ms after Mark.
    loop.Advance(20000);
    Mark();
    c.act(*box);
    loop.Advance(c.run);
    // The whole list is compared, so an additional or repeated event fails the case just as a
    // missing one does.
    EXPECT_EQ(Take(), c.events);
}

// Takes the line off the hook with 1 and gives it back with 0, on channel 0.
void Hook(int v) { QNV_SetDevCtrl(0, 2, v); }

// Times follow from the delays. Dialing ends at the dial-tone result plus, for each digit, speed
// and silence: five digits at 150 + 50 ms end at 300 + 5 * 200 = 1300 ms. Busy tone counts a
// period of 700 ms, so 8 of them end at 5600 ms and the default 3 at 2100 ms. A probe answers
// after 800 ms or its own shorter time, and a time of 0 means 800.
const CommandCase kCommands[] = {
    {"lift", nullptr, [](vbox::Driver& b) { b.LiftHandset(); }, 1000, {"@30 c0 1/0", "@400 c0 19/1"}},
    {"putdown", [](vbox::Driver& b) { b.LiftHandset(); }, [](vbox::Driver& b) { b.PutDownHandset(); }, 1000,
     {"@30 c0 2/0"}},
    {"plugmic", nullptr, [](vbox::Driver& b) { b.PlugMic(); }, 1000, {"@50 c0 22/0"}},
    {"unplugmic", [](vbox::Driver& b) { b.PlugMic(); }, [](vbox::Driver& b) { b.UnplugMic(); }, 1000,
     {"@50 c0 23/0"}},
    {"soft hook off and on", nullptr,
     [](vbox::Driver&) { Hook(1); Hook(0); }, 1000, {"@60 c0 100/1", "@60 c0 100/0"}},
    {"ring, number after the first ring", nullptr,
     [](vbox::Driver& b) { b.Ring("13800000001", CallerId::AfterFirstRing); }, 10500,
     {"@1 c0 3/0", "@1801 c0 4/0 13800000001", "@5001 c0 3/0 13800000001", "@10001 c0 3/0 13800000001"}},
    {"ring, number before the first ring", nullptr,
     [](vbox::Driver& b) { b.Ring("02088886666", CallerId::BeforeFirstRing); }, 6000,
     {"@300 c0 4/0 02088886666", "@800 c0 3/0 02088886666", "@5800 c0 3/0 02088886666"}},
    {"ring without a number", nullptr, [](vbox::Driver& b) { b.Ring(""); }, 5500, {"@1 c0 3/0", "@5001 c0 3/0"}},
    {"abandon between rings: event 5 when the next ring does not come",
     [](vbox::Driver& b) { b.Ring("555", CallerId::BeforeFirstRing); },
     [](vbox::Driver& b) { b.Abandon(); }, 8000, {"@1800 c0 5/0"}},
    {"abandon before any ring", nullptr, [](vbox::Driver& b) { b.Ring("555"); b.Abandon(); }, 8000, {"@100 c0 5/0"}},
    {"lift while ringing answers: no more rings", nullptr,
     [](vbox::Driver& b) { b.Ring("777", CallerId::BeforeFirstRing); loop_advance(900); b.LiftHandset(); }, 12000,
     {"@300 c0 4/0 777", "@800 c0 3/0 777", "@930 c0 1/0"}},
    {"line probe: idle", nullptr, [](vbox::Driver&) { QNV_General(0, 85, 3000, "0"); }, 1000, {"@800 c0 70/2"}},
    {"line probe: in use, answered within its time", [](vbox::Driver&) { Hook(1); },
     [](vbox::Driver&) { QNV_General(0, 85, 500, "0"); }, 1000, {"@500 c0 70/3"}},
    {"line probe: cut", [](vbox::Driver& b) { b.CutLine(); },
     [](vbox::Driver&) { QNV_General(0, 85, 3000, "0"); }, 1000, {"@800 c0 70/1"}},
    {"line probe: ringing", [](vbox::Driver& b) { b.Ring("1"); },
     [](vbox::Driver&) { QNV_General(0, 85, 3000, "0"); }, 1000, {"@1 c0 3/0 1", "@800 c0 70/4"}},
    {"line probe without a time of its own", nullptr, [](vbox::Driver&) { QNV_General(0, 85, 0, "0"); }, 1000,
     {"@800 c0 70/2"}},
    {"dial: dial tone, digits at speed plus silence", [](vbox::Driver&) { Hook(1); },
     [](vbox::Driver&) { QNV_SetParam(0, 7, 150); QNV_SetParam(0, 8, 50); QNV_General(0, 1, 0, "10086"); }, 2000,
     {"@300 c0 106/1 10086", "@1300 c0 6/0 10086"}},
    {"dial: ring-back reported after the ring-back count", [](vbox::Driver&) { Hook(1); },
     [](vbox::Driver&) { QNV_General(0, 1, 0, "1"); }, 12000, {"@300 c0 106/1 1", "@500 c0 6/0 1", "@6500 c0 21/2"}},
    {"dial on-hook: the box takes the line by itself", nullptr, [](vbox::Driver&) { QNV_General(0, 1, 0, "7"); },
     1000, {"@300 c0 106/1 7", "@500 c0 6/0 7"}},
    {"dial on a cut line, forced", [](vbox::Driver& b) { b.CutLine(); Hook(1); },
     [](vbox::Driver&) { QNV_General(0, 1, 0, "12"); }, 4000, {"@3000 c0 106/2 12", "@3400 c0 6/0 12"}},
    {"dial on a cut line, refused by method 3", [](vbox::Driver& b) { b.CutLine(); Hook(1); },
     [](vbox::Driver&) { QNV_SetParam(0, 28, 3); QNV_SetParam(0, 21, 2000); QNV_General(0, 1, 0, "12"); }, 5000,
     {"@2000 c0 106/3 12"}},
    {"stop dialing", [](vbox::Driver&) { Hook(1); },
     [](vbox::Driver&) { QNV_General(0, 1, 0, "123456"); loop_advance(400); QNV_General(0, 4, 0, "0"); }, 3000,
     {"@300 c0 106/1 123456"}},
    {"far answer at the end of dialing, seen by polarity", [](vbox::Driver&) { Hook(1); },
     [](vbox::Driver& b) { QNV_General(0, 1, 0, "1"); b.FarAnswer(); }, 2000,
     {"@300 c0 106/1 1", "@500 c0 6/0 1", "@650 c0 16/1"}},
    {"far answer without polarity detection, seen by voice",
     [](vbox::Driver& b) { b.SetChannels({9}, 0); QNV_Event(0, 30, test_window(), "0", "0", 0); Hook(1);
                           // The digit goes out while before runs; the 20 seconds that follow
                           // carry the call past its dialing, so FarAnswer in act is measured from
                           // a line that is already ringing at the far end.
                           QNV_General(0, 1, 0, "1"); },
     [](vbox::Driver& b) { b.FarAnswer(); }, 2000, {"@1000 c0 16/2"}},
    {"far DTMF: one event per digit at the end of its tone",
     [](vbox::Driver& b) { Hook(1); QNV_General(0, 1, 0, "1"); b.FarAnswer(); },
     [](vbox::Driver& b) { b.FarDtmf("1#9"); }, 1000, {"@100 c0 15/0 1", "@300 c0 15/0 #", "@500 c0 15/0 9"}},
    {"far hang-up: busy tone counted to the busy count",
     [](vbox::Driver& b) { Hook(1); QNV_SetParam(0, 1, 8); QNV_General(0, 1, 0, "1"); b.FarAnswer(); },
     [](vbox::Driver& b) { b.FarHangup(); }, 8000, {"@5600 c0 17/8"}},
    {"far hang-up of an incoming call", [](vbox::Driver& b) { b.Ring("1"); loop_advance(100); Hook(1); },
     [](vbox::Driver& b) { b.FarHangup(); }, 3000, {"@2100 c0 17/3"}},
    {"line cut", nullptr, [](vbox::Driver& b) { b.CutLine(); }, 1000, {"@100 c0 18/0"}},
    {"off-hook on a cut line reports the cut again", [](vbox::Driver& b) { b.CutLine(); },
     [](vbox::Driver& b) { b.LiftHandset(); }, 1000, {"@30 c0 1/0", "@100 c0 18/0"}},
    {"line restored: dial tone again", [](vbox::Driver& b) { b.CutLine(); },
     [](vbox::Driver& b) { b.RestoreLine(); b.LiftHandset(); }, 1000, {"@30 c0 1/0", "@400 c0 19/1"}},
    {"cut during a call ends it: no busy tone event",
     [](vbox::Driver& b) { Hook(1); QNV_General(0, 1, 0, "1"); b.FarAnswer(); },
     [](vbox::Driver& b) { b.CutLine(); b.FarHangup(); }, 5000, {"@100 c0 18/0"}},
    {"USB pulled: event 195, then silence", nullptr,
     [](vbox::Driver& b) { b.Ring("1"); b.PullUsb(); }, 12000, {"@1 c0 3/0", "@50 c0 195/0"}},
};

// GoogleTest takes only letters, digits and underscores in a case name, so other characters are
// replaced: "line probe: cut" becomes "line_probe__cut". Two rows must not end up with the same
// name.
std::string CaseName(const ::testing::TestParamInfo<CommandCase>& info) {
    std::string n;
    // isalnum is undefined for negative values, hence the cast to unsigned char.
    for (char c : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Box, CommandTest, ::testing::ValuesIn(kCommands), CaseName);

TEST_F(BoxTest, CommandsThatDoNotFitTheLineAreRefused) {
    // On an idle line there is no handset to put down, no ring to abandon and no far end to speak,
    // so each of these commands must say no and change nothing.
    Open();
    EXPECT_FALSE(box->PutDownHandset());
    EXPECT_FALSE(box->Abandon());
    EXPECT_FALSE(box->FarAnswer());
    EXPECT_FALSE(box->FarDtmf("1"));
    EXPECT_FALSE(box->FarHangup());
    EXPECT_FALSE(box->UnplugMic());
    EXPECT_FALSE(box->RestoreLine());
    // The same command succeeds once and is then refused, because the handset is already up; this
    // also sets up the off-hook line for the ring below.
    ASSERT_TRUE(box->LiftHandset());
    EXPECT_FALSE(box->LiftHandset());
    EXPECT_FALSE(box->Ring("1")) << "an off-hook line cannot ring";
    // Channel 5 does not exist here, and the command answers false instead of touching another
    // channel.
    EXPECT_FALSE(box->LiftHandset(5));
}

TEST_F(BoxTest, FarEndFollowsTheCall) {
    Open();
    QNV_SetDevCtrl(0, 2, 1);
    QNV_General(0, 1, 0, "95555");
    // The state changes inside the dialing call itself, without any time passing.
    EXPECT_EQ(box->FarState(), Far::Dialing);
    // Five digits end at 300 + 5 * 200 = 1300 ms, so after 1500 ms the far end is ringing and can
    // be answered.
    loop.Advance(1500);
    EXPECT_EQ(box->FarState(), Far::Alerting);
    EXPECT_EQ(box->LastDialed(), "95555");
    ASSERT_TRUE(box->FarAnswer());
    EXPECT_EQ(box->FarState(), Far::Connected);
    ASSERT_TRUE(box->FarHangup());
    // A far end that hung up stays in this state until the own side gives the line back; only then
    // does the call return to Idle.
    EXPECT_EQ(box->FarState(), Far::HungUp);
    QNV_SetDevCtrl(0, 2, 0);
    EXPECT_EQ(box->FarState(), Far::Idle);
    EXPECT_FALSE(box->LineOffHook());
    // Sending tones is a call of its own, separate from dialing: the keys are kept in DtmfSent,
    // and this works on a line that is on the hook.
    QNV_General(0, 2, 0, "12#");
    EXPECT_EQ(box->DtmfSent(), "12#");
}

TEST_F(BoxTest, SoftDialTakesTheLineAndTheHookPulseGivesItBack) {
    Open();
    QNV_General(0, 1, 0, "1");
    EXPECT_TRUE(box->LineOffHook());
    EXPECT_EQ(QNV_GetDevCtrl(0, 2), 1);
    // The one digit is out at 500 ms, so the far end can answer from here on.
    loop.Advance(600);
    ASSERT_TRUE(box->FarAnswer());
    Mark();
    QNV_SetDevCtrl(0, 2, 1);  // already off-hook: no change, no event
    QNV_SetDevCtrl(0, 2, 0);
    EXPECT_FALSE(box->LineOffHook());
    EXPECT_EQ(box->FarState(), Far::Idle);
    loop.Advance(1000);
    // The hook event alone may come. The report of the far end's answer, still due when the line
    // was given back, must not arrive for a call that has ended.
    EXPECT_EQ(Take(), (Lines{"@60 c0 100/0"}));
}

TEST_F(BoxTest, MissedCallEndsAfterTwelveRings) {
    Open();
    box->Ring("400");
    loop.Advance(80000);
    auto ev = Take();
    // Rings come every 5 seconds from 1 ms on, so the twelfth is at 1 + 11 * 5000 = 55001 ms. A
    // thirteenth would be due at 60001 ms; the call counts as missed 1000 ms after it stays out.
    ASSERT_EQ(ev.size(), 14u);  // 12 rings, the number, the end
    EXPECT_EQ(ev.back(), "@61001 c0 5/0");
    EXPECT_EQ(box->FarState(), Far::Idle);
}

TEST_F(BoxTest, ClosingLetsGoOfTheLineAndStopsEvents) {
    Open();
    QNV_SetDevCtrl(0, 2, 1);
    EXPECT_TRUE(box->LineOffHook());
    // The close comes before the hook event's 60 ms are over, so that pending event has to be
    // dropped along with the line.
    QNV_CloseDevice(255, 0);
    EXPECT_FALSE(box->LineOffHook());
    // On an open box this would post an event after 50 ms; the command itself still works on a
    // closed one but nothing is to reach the window.
    box->PlugMic();
    loop.Advance(2000);
    EXPECT_TRUE(Take().empty());
}

// ---- playback -------------------------------------------------------------------------

class PlayTest : public BoxTest {
protected:
    std::string dir = TempDir();
    void TearDown() override {
        // The base resets the box first, so its playbacks and recordings are over before the
        // folder with their files is removed.
        BoxTest::TearDown();
        QProcess::execute("rm", {"-rf", QString::fromStdString(dir)});
    }
    std::string Wav(const std::string& name, std::uint32_t rate, std::uint16_t ch, std::uint16_t bits, std::size_t n,
                    std::uint16_t format = 1) {
        std::string p = dir + "/" + name;
        // n counts frames, so a stereo file gets n * 2 interleaved samples: 2400 frames at 8000 Hz
        // last 300 ms whatever the number of channels.
        WriteWav(p, rate, ch, bits, Sine(440, 3000, n * ch, rate), format);
        return p;
    }
};

TEST_F(PlayTest, PlaybackEndsWithEventSevenAfterItsLength) {
    Open();
    // The length is frames divided by rate, rounded up to a whole millisecond: 4001 frames at 8000
    // Hz are 500.125 ms and end at 501.
    struct Case { const char* name; std::uint32_t rate; std::uint16_t ch; std::size_t frames; std::uint32_t ms; } cases[] = {
        {"a.wav", 8000, 1, 4000, 500}, {"b.wav", 16000, 1, 16000, 1000}, {"c.wav", 8000, 2, 2400, 300}, {"d.wav", 8000, 1, 4001, 501}};
    for (auto& c : cases) {
        std::string p = Wav(c.name, c.rate, c.ch, 16, c.frames);
        // Each file is timed from its own start, so the expected time is just its length.
        Mark();
        int h = QNV_PlayFile(0, 1, 0, 0, p.c_str());
        ASSERT_GT(h, 0) << c.name;
        EXPECT_EQ(box->Playbacks(), 1);
        // The 200 ms beyond the end would reveal a second end event or one that comes late.
        loop.Advance(c.ms + 200);
        EXPECT_EQ(Take(), (Lines{"@" + std::to_string(c.ms) + " c0 7/" + std::to_string(h) + " " + p})) << c.name;
        EXPECT_EQ(box->Playbacks(), 0);
    }
}

// What the line plays of a file, as the recording of the line holds it: an
// 8 kHz file's samples, a 16 kHz file's pairs of samples averaged.
TEST_F(PlayTest, FilesOfEachShapeSoundAsTheyHold) {
    Open();
    std::vector<std::int16_t> ramp(1600);
    // The values run from -1500 to 1500 with a step of 7, so neighbouring samples differ and a
    // shifted, skipped or doubled sample is noticed.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i * 7 % 3001 - 1500);
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::function<std::int16_t(std::size_t)> want;  // line sample i of the file
        std::size_t samples;
    };
    // Averaging is integer division towards zero: the first pair, -1500 and -1493, gives -2993 / 2
    // = -1496. The 1600 samples of the wide file thus become 800 on the line.
    const Case cases[] = {
        {"wide.wav", 16000, [&](std::size_t i) { return static_cast<std::int16_t>((ramp[2 * i] + ramp[2 * i + 1]) / 2); }, 800},
        {"narrow.wav", 8000, [&](std::size_t i) { return ramp[i]; }, 1600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string wav = dir + "/" + c.name, rec = wav + ".rec.wav";
        WriteWav(wav, c.rate, 1, 16, ramp);
        // Recording starts before the playback and at the same virtual moment, so sample 0 of the
        // recording is sample 0 of the file.
        const int r = QNV_RecordFile(0, 1, 5, 3, const_cast<char*>(rec.c_str()));
        ASSERT_GT(r, 0);
        ASSERT_GT(QNV_PlayFile(0, 1, 0, 0, wav.c_str()), 0);
        loop.Advance(400);
        char name[260];
        ASSERT_GT(QNV_RecordFile(0, 8, r, sizeof name, name), 0);
        // Releases the handle, so the next case starts with no recording left over.
        QNV_RecordFile(0, 9, r, 0, const_cast<char*>(""));
        const auto got = Samples(ReadFile(rec));
        // 400 ms at 8 samples a millisecond. Both files are shorter than that, and what follows
        // their end has to be silence.
        ASSERT_EQ(got.size(), 3200u);
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], i < c.samples ? c.want(i) : 0) << "sample " << i;
    }
}

// A recording holds the line up to the moment it is stopped, also between
// two steps of the box's media clock.
TEST_F(PlayTest, ARecordingHoldsEverySampleUpToItsStop) {
    Open();
    const std::string farWav = dir + "/far.wav";
    // Five seconds cover all four rounds, which need 4 * 7 ms of offset and 4050 ms of recording
    // together.
    WriteWav(farWav, 8000, 1, 16, Sine(700, 3000, 8000 * 5));
    // The line has to be in a call before the far end can play; an incoming ring that is lifted is
    // the short way there.
    box->Ring("1");
    loop.Advance(10);
    box->LiftHandset();
    ASSERT_TRUE(box->FarPlay(farWav));
    // The media clock moves in steps of 20 ms. Lengths just above, in the middle of and just below
    // a step boundary, and one exact multiple, catch a box that rounds the end to a step.
    for (std::uint32_t ms : {1010u, 1001u, 1019u, 1020u}) {
        loop.Advance(7);  // the start too falls between two steps of the media: nothing before it is held
        const std::string rec = dir + "/stop" + std::to_string(ms) + ".wav";
        const int h = QNV_RecordFile(0, 1, 5, 3, const_cast<char*>(rec.c_str()));
        ASSERT_GT(h, 0);
        loop.Advance(ms);
        char name[260];
        ASSERT_GT(QNV_RecordFile(0, 8, h, sizeof name, name), 0);
        // The header's 44 bytes and 16 bytes for each millisecond: 1010 ms make 44 + 16160 = 16204
        // bytes.
        EXPECT_EQ(ReadFile(rec).size(), 44u + 16u * ms) << ms << " ms";
        QNV_RecordFile(0, 9, h, 0, const_cast<char*>(""));
    }
}

TEST_F(PlayTest, PauseAndResumeMoveTheEndStopPostsNothing) {
    Open();
    std::string p = Wav("a.wav", 8000, 1, 16, 8000);
    int h = QNV_PlayFile(0, 1, 0, 0, p.c_str());
    loop.Advance(200);
    EXPECT_EQ(QNV_PlayFile(0, 5, h, 0, ""), 1);
    EXPECT_EQ(QNV_PlayFile(0, 5, h, 0, ""), 0) << "already paused";
    loop.Advance(500);
    EXPECT_EQ(QNV_PlayFile(0, 6, h, 0, ""), 1);
    // Changing the volume of a running playback is accepted and must leave its end where it is.
    EXPECT_EQ(QNV_PlayFile(0, 3, h, 80, "0"), 1);
    loop.Advance(2000);
    // One second of sound and 500 ms of pause: the end comes at 1500 ms, not at the original 1000.
    EXPECT_EQ(Take(), (Lines{"@1500 c0 7/" + std::to_string(h) + " " + p}));

    int h2 = QNV_PlayFile(0, 1, 0, 0, p.c_str());
    // Handles go up and are not reused, so a late call with the first handle cannot hit the second
    // playback.
    ASSERT_GT(h2, h);
    loop.Advance(100);
    EXPECT_EQ(QNV_PlayFile(0, 22, h2, 0, ""), 1);
    EXPECT_EQ(QNV_PlayFile(0, 22, h2, 0, ""), 0);
    // Well past the point where the playback would have ended; a stopped one must not report an
    // end.
    loop.Advance(2000);
    EXPECT_TRUE(Take().empty());

    // A pause between two steps of the media: what played up to it counts.
    Mark();
    int h3 = QNV_PlayFile(0, 1, 0, 0, p.c_str());
    loop.Advance(205);
    EXPECT_EQ(QNV_PlayFile(0, 5, h3, 0, ""), 1);
    loop.Advance(500);
    EXPECT_EQ(QNV_PlayFile(0, 6, h3, 0, ""), 1);
    loop.Advance(2000);
    // 205 ms played, 500 ms paused and the remaining 795 ms add up to 1500. If the 5 ms since the
    // last step were lost at the pause, the end would come later.
    EXPECT_EQ(Take(), (Lines{"@1500 c0 7/" + std::to_string(h3) + " " + p}));
}

TEST_F(PlayTest, FilesOtherThanPcm16At8Or16kHzAreRefused) {
    Open();
    // The answers differ by cause: -1 when there is no file to play, -2 when there is one but its
    // format is not accepted.
    EXPECT_EQ(QNV_PlayFile(0, 1, 0, 0, (dir + "/none.wav").c_str()), -1);
    EXPECT_EQ(QNV_PlayFile(0, 1, 0, 0, Wav("8bit.wav", 8000, 1, 8, 800).c_str()), -2);
    EXPECT_EQ(QNV_PlayFile(0, 1, 0, 0, Wav("44k.wav", 44100, 1, 16, 800).c_str()), -2);
    // The shape is acceptable here and only the format tag 3 differs from PCM, so the tag itself
    // has to be checked.
    EXPECT_EQ(QNV_PlayFile(0, 1, 0, 0, Wav("float.wav", 8000, 1, 16, 800, 3).c_str()), -2);
    // The stream is a temporary that is closed at the end of this statement, so the text is on
    // disk before the box opens the file.
    std::ofstream(dir + "/text.wav") << "not a wave file at all";
    EXPECT_EQ(QNV_PlayFile(0, 1, 0, 0, (dir + "/text.wav").c_str()), -2);
    EXPECT_EQ(box->Playbacks(), 0);
}

TEST_F(PlayTest, WhatIsNotARegularFileIsMissingAndNeverWaitedFor) {
    Open();
    // Opening a FIFO for reading normally blocks until a writer comes, which would stop the box's
    // thread for good.
    hostile::Fifo fifo(dir + "/x.wav");
    ASSERT_TRUE(fifo.Made());
    ::mkdir((dir + "/folder.wav").c_str(), 0700);
    ::symlink("/dev/null", (dir + "/dev.wav").c_str());
    // The last name is a link to a device: the box has to judge what the link leads to, not that
    // the name looks like a WAV file.
    for (const char* name : {"x.wav", "folder.wav", "dev.wav"})
        EXPECT_EQ(QNV_PlayFile(0, 1, 0, 0, (dir + "/" + name).c_str()), -1) << name;
    EXPECT_TRUE(fifo.Release()) << "the box was caught opening the FIFO";
    EXPECT_EQ(box->Playbacks(), 0);
}

// A gibibyte of WAV file plays from its start without being read whole.
TEST_F(PlayTest, ALongFileIsReadAsItPlays) {
    Open();
    // 4000 samples are 500 ms of tone at the start; the rest of the file is a hole that reads as
    // zeros and takes no disk space.
    auto head = Sine(440, 3000, 4000);
    std::string big = dir + "/big.wav", rec = dir + "/rec.wav";
    ASSERT_TRUE(hostile::MakeSparseWav(big, 1LL << 30, head));
    // Measured before the playback starts, so the difference shows what opening the file costs in
    // memory.
    const std::int64_t before = hostile::ResidentKiB();
    int r = QNV_RecordFile(0, 1, 5, 3, const_cast<char*>(rec.c_str()));
    ASSERT_GT(r, 0);
    int h = QNV_PlayFile(0, 1, 0, 0, big.c_str());
    ASSERT_GT(h, 0);
    // 32 MiB is far above what a buffer needs and far below the 1 GiB file, so only reading the
    // file whole goes over it.
    EXPECT_LT(hostile::ResidentKiB() - before, 32 * 1024);
    loop.Advance(1000);
    EXPECT_EQ(box->Playbacks(), 1);  // about 18 hours of it are left
    char name[260];
    ASSERT_GT(QNV_RecordFile(0, 8, r, sizeof name, name), 0);
    auto s = Samples(ReadFile(rec));
    ASSERT_EQ(s.size(), 8000u);
    // One second of recording: 4000 samples of tone, then zeros from the hole.
    for (std::size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], i < head.size() ? head[i] : 0) << "sample " << i;
    EXPECT_EQ(QNV_PlayFile(0, 22, h, 0, ""), 1);
}

// ---- recording --------------------------------------------------------------------------

TEST_F(PlayTest, NewRecordingsAreTheOwnersAloneAnExistingFileKeepsItsMode) {
    Open();
    // Under this mask a file made with the usual mode 0666 would come out as 0644, so the 0600
    // below can only be the box's own doing.
    const mode_t saved = ::umask(022);
    std::string fresh = dir + "/fresh.wav", kept = dir + "/kept.wav";
    // Three bytes of old content, which have to be gone after the recording.
    std::ofstream(kept) << "old";
    ::chmod(kept.c_str(), 0640);
    for (const std::string& path : {fresh, kept}) {
        int h = QNV_RecordFile(0, 1, 5, 3, const_cast<char*>(path.c_str()));
        ASSERT_GT(h, 0) << path;
        // Released at the moment it started, the recording holds no sample, and what remains is
        // its 44-byte header.
        EXPECT_EQ(QNV_RecordFile(0, 9, h, 0, const_cast<char*>("")), 1);
    }
    ::umask(saved);
    struct stat a {}, b {};
    ASSERT_EQ(::stat(fresh.c_str(), &a), 0);
    ASSERT_EQ(::stat(kept.c_str(), &b), 0);
    EXPECT_EQ(a.st_mode & 0777, 0600u);
    EXPECT_EQ(b.st_mode & 0777, 0640u);
    EXPECT_EQ(b.st_size, 44);  // rewritten as a new recording
}

TEST_F(PlayTest, RecordingHoldsTheFarEndPlusWhatIsPlayedAndGrowsWithAValidHeader) {
    Open();
    auto far = Sine(1000, 4000, 8000);
    auto played = Sine(300, 3000, 4000);
    std::string farWav = dir + "/far.wav", playWav = dir + "/play.wav", rec = dir + "/call.wav";
    WriteWav(farWav, 8000, 1, 16, far);
    WriteWav(playWav, 8000, 1, 16, played);

    // From here: off the hook, dialing over at 500 ms, recording from 1000 ms, the playback 250 ms
    // after that.
    Mark();
    QNV_SetDevCtrl(0, 2, 1);
    QNV_General(0, 1, 0, "1");
    ASSERT_TRUE(box->FarAnswer(farWav));      // answers at the end of dialing, 500 ms
    loop.Advance(1000);
    int h = QNV_RecordFile(0, 1, 5, 3, const_cast<char*>(rec.c_str()));
    ASSERT_GT(h, 0);
    EXPECT_EQ(box->Recordings(), 1);
    loop.Advance(250);
    ASSERT_GT(QNV_PlayFile(0, 1, 0, 0, playWav.c_str()), 0);
    loop.Advance(750);

    // The file is read while the recording is still running, so the box has to keep the sizes in
    // the header up to date and not fill them in at the end.
    auto mid = ReadFile(rec);  // one second in: a whole file of 8000 samples
    ASSERT_EQ(mid.size(), 44u + 16000u);
    // The RIFF size at offset 4 counts 36 header bytes and the data; the size at offset 40 counts
    // the data alone.
    EXPECT_EQ(Le32(mid, 4), 36u + 16000u);
    EXPECT_EQ(Le32(mid, 40), 16000u);

    loop.Advance(1000);
    char name[260];
    // Filled with a letter first, so that the NUL behind the name is proved to be written by the
    // call.
    std::memset(name, 'z', sizeof name);
    std::int32_t len = QNV_RecordFile(0, 8, h, 260, name);
    // The length returned does not count the closing NUL.
    ASSERT_EQ(len, static_cast<std::int32_t>(rec.size()));
    EXPECT_EQ(std::string(name, len), rec);
    EXPECT_EQ(name[len], '\0');
    EXPECT_EQ(box->Recordings(), 0);
    // Time after the stop must add nothing; the file is still expected to hold 16000 samples, the
    // two seconds before it.
    loop.Advance(500);
    EXPECT_EQ(QNV_RecordFile(0, 9, h, 0, const_cast<char*>("")), 1);

    auto s = Samples(ReadFile(rec));
    ASSERT_EQ(s.size(), 16000u);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The far end began 500 ms before the recording, so its sample 4000 is the first one here
        // and its 8000 samples run out at 4000. The playback starts 250 ms in, at sample 2000, and
        // ends at 6000. Between 2000 and 4000 both sound and are added; the peak of 4000 + 3000
        // still fits 16 bits.
        int want = (i < 4000 ? far[4000 + i] : 0) + (i >= 2000 && i < 6000 ? played[i - 2000] : 0);
        ASSERT_EQ(s[i], want) << "sample " << i;
    }

    // An independent reader confirms the header: sox has to be installed, since waitForFinished
    // gives false for a program that cannot start.
    QProcess sox;
    sox.start("sox", {"--i", QString::fromStdString(rec)});
    ASSERT_TRUE(sox.waitForFinished(10000));
    QString info = QString::fromUtf8(sox.readAllStandardOutput());
    EXPECT_TRUE(info.contains(QRegularExpression("Channels\\s*:\\s*1\\n"))) << info.toStdString();
    EXPECT_TRUE(info.contains(QRegularExpression("Sample Rate\\s*:\\s*8000\\n"))) << info.toStdString();
    EXPECT_TRUE(info.contains(QRegularExpression("Precision\\s*:\\s*16-bit\\n"))) << info.toStdString();
    // 16000 samples at 8000 Hz are the 2.00 seconds it should print.
    EXPECT_TRUE(info.contains(QRegularExpression("Duration\\s*:\\s*00:00:02.00 = 16000 samples"))) << info.toStdString();
    EXPECT_TRUE(info.contains("Signed Integer PCM")) << info.toStdString();
}

// The far end's audio and the digits still sounding end with the call: when
// the far end hangs up, the rest of the call's recording holds the busy tone
// alone (350 ms on, 350 ms off), whatever the far end was still saying.
TEST_F(PlayTest, WhenTheFarEndHangsUpItsAudioAndTheDigitsStop) {
    Open();
    std::string greeting = dir + "/greeting.wav", speech = dir + "/speech.wav", rec = dir + "/call.wav";
    WriteWav(greeting, 8000, 1, 16, Sine(1000, 3000, 8000 * 10));
    WriteWav(speech, 8000, 1, 16, Sine(300, 3000, 8000 * 10));
    QNV_SetDevCtrl(0, 2, 1);
    QNV_General(0, 1, 0, "1");
    ASSERT_TRUE(box->FarAnswer(greeting));  // at the end of dialing, 500 ms
    loop.Advance(1000);
    int h = QNV_RecordFile(0, 1, 5, 3, const_cast<char*>(rec.c_str()));
    ASSERT_GT(h, 0);
    ASSERT_TRUE(box->FarPlay(speech));
    // Nine digits at 200 ms each would sound for 1.8 seconds, far beyond the hang-up at 200 ms;
    // the same goes for the dialed ones.
    ASSERT_TRUE(box->FarDtmf("123456789"));
    ASSERT_EQ(QNV_General(0, 1, 0, "987654321"), 1);  // digits dialed in the call: DTMF of the box
    loop.Advance(200);
    ASSERT_TRUE(box->FarHangup());
    loop.Advance(800);
    char name[260];
    ASSERT_GT(QNV_RecordFile(0, 8, h, sizeof name, name), 0);
    QNV_RecordFile(0, 9, h, 0, const_cast<char*>(""));

    auto s = Samples(ReadFile(rec));
    ASSERT_EQ(s.size(), 8000u);
    // The hang-up 200 ms into the recording is sample 200 * 8 = 1600, and 350 ms of tone are 2800
    // samples. The tone thus covers samples 1600 to 4399 and the pause 4400 to 7199.
    const std::size_t hangup = 1600, on = 2800;
    // Counts samples other than zero. A tone passes through zero now and then, so the sounding
    // parts ask for more than half and only the pause asks for an exact 0.
    auto loud = [&](std::size_t from, std::size_t to) {
        std::size_t n = 0;
        for (std::size_t i = from; i < to; ++i) n += s[i] != 0;
        return n;
    };
    EXPECT_GT(loud(0, hangup), hangup / 2) << "the call before the hang-up";
    EXPECT_GT(loud(hangup, hangup + on), on / 2) << "the busy tone";
    // This is where a voice or digit that kept playing would be heard, since the busy tone itself
    // is silent.
    EXPECT_EQ(loud(hangup + on, hangup + 2 * on), 0u) << "the busy tone's pause";
}

// ---- recordings whose writes fail ---------------------------------------------------

// What a recording of the far end's tone left when its writes failed: the
// file and the box's call log.
struct CutRecording {
    std::vector<unsigned char> file;
    int traced = 0;  // "record write failed" lines in the call log
};

// The file is a valid WAV cut at a whole sample, its header counts exactly
// what it holds, what it holds is the far end's audio from `farAt` on up to
// at most `room` bytes of data (and no more than a step of the box's media
// short of it), and the failure is traced once. Empty when all holds, else
// what does not (a text, so that a child process can tell it).
std::string CheckCut(const CutRecording& c, const std::vector<std::int16_t>& far, std::size_t farAt, std::size_t room) {
    auto text = [](const char* what, std::size_t a, std::size_t b) {
        return std::string(what) + " " + std::to_string(a) + " / " + std::to_string(b);
    };
    // This comes first because the reads at offsets 4 and 40 need a whole header.
    if (c.file.size() < 44) return text("no header: file of", c.file.size(), 44);
    const std::size_t data = Le32(c.file, 40);
    if (data != c.file.size() - 44) return text("the header counts other than the file holds:", data, c.file.size() - 44);
    if (Le32(c.file, 4) != 36 + data) return text("RIFF size", Le32(c.file, 4), 36 + data);
    if (data % 2 != 0) return text("a torn sample:", data, 2);
    // Lower and upper bound together: a step of 20 ms is 2 * 8 * 20 = 320 bytes, so with room for
    // 16100 bytes the file must hold between 15780 and 16100. Less would mean that a step was
    // thrown away although part of it fitted.
    if (data > room) return text("more than the room:", data, room);
    if (data + 2 * 8 * 20 < room) return text("a whole step short of the room:", data, room);
    const auto s = Samples(c.file);
    // Compared from farAt on, so samples that were lost or written twice before the cut shift the
    // rest and are found here. far has to be longer than farAt plus the recording.
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] != far[farAt + i]) return text("sample differs at", i, s.size());
    // Every later step fails to write as well, but the log must hold the message once and not once
    // per step.
    if (c.traced != 1) return text("traced", static_cast<std::size_t>(c.traced), 1);
    return {};
}

class RecordFailTest : public PlayTest {
protected:
    // Ten seconds outlast the call, which needs 500 ms before the recording and 3 seconds during
    // it.
    std::vector<std::int16_t> far = Sine(700, 5000, 8000 * 10);
    // The far end answers and speaks; the box records it for three seconds,
    // from one second after the dialing ended.
    CutRecording RecordThreeSeconds(const std::string& rec, const std::function<void()>& atStart = {}) {
        const std::string farWav = dir + "/far.wav";
        WriteWav(farWav, 8000, 1, 16, far);
        CutRecording c;
        Open();
        Mark();
        QNV_SetDevCtrl(0, 2, 1);
        QNV_General(0, 1, 0, "1");
        // A plain return, not an assertion, because this function returns a value and also runs in
        // a child process whose only way to report is text.
        if (!box->FarAnswer(farWav)) return c;  // at the end of dialing, 500 ms
        loop.Advance(1000);
        // Empties the log, so that only what happens from the start of the recording on is
        // counted.
        box->TakeCalls();
        // Runs after the far end's file is written and just before the recording opens its own, so
        // a limit set here strikes the recording alone.
        if (atStart) atStart();
        int h = QNV_RecordFile(0, 1, 5, 3, const_cast<char*>(rec.c_str()));
        if (h <= 0) return c;
        // Three seconds are 48000 bytes, more than either test leaves room for, so the writes are
        // sure to fail on the way.
        loop.Advance(3000);
        char name[260];
        // The recording is stopped under its handle even though its writes failed; the file is
        // read only after that.
        QNV_RecordFile(0, 8, h, 260, name);
        QNV_RecordFile(0, 9, h, 0, const_cast<char*>(""));
        // The comparison yields 1 for an entry that begins with this text and 0 otherwise, so the
        // sum is the number of such entries.
        for (const auto& call : box->TakeCalls()) c.traced += call.text.rfind("record write failed(", 0) == 0;
        c.file = ReadFile(rec);
        return c;
    }
};

// Recording starts 1000 ms after the dial call and the far end answered at 500 ms; the 500 ms
// between are 500 * 8 = 4000 samples.
constexpr std::size_t kFarAt = 4000;  // the recording starts 500 ms into the far end's speech

// The box's recording reaches the process's file-size limit mid-call.
TEST_F(RecordFailTest, AtAFileSizeLimitTheRecordingEndsWholeAndIsTracedOnce) {
    // 16100 is no multiple of the 320 bytes of a step: 50 steps fill 16000 bytes, and the next one
    // fits only for its first 100.
    const std::size_t room = 16000 + 100;  // a second and a bit
    // Empty until the callback sets it, because the limit holds for the whole process and would
    // hit the far end's file too.
    std::optional<testsupport::FileSizeLimit> limit;
    CutRecording c = RecordThreeSeconds(dir + "/limit.wav", [&] { limit.emplace(44 + room); });
    // Checks that the callback ran and the limit took hold; without it the recording would simply
    // be complete.
    ASSERT_TRUE(limit && limit->Set());
    // Lifted before the result is judged, so that anything the test program writes from here on is
    // free of it.
    limit.reset();
    EXPECT_EQ(CheckCut(c, far, kFarAt, room), "");
}

// The box's recording fills the disk mid-call: a small file system of its
// own (a tmpfs in a user and mount namespace of a child process).
TEST_F(RecordFailTest, OnAFullDiskTheRecordingEndsWholeAndIsTracedOnce) {
    const std::string disk = dir + "/disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    // Half of the 48000 bytes the recording wants, so the disk fills about midway.
    const std::size_t diskBytes = 24 * 1024;
    // The child cannot report through GoogleTest, whose results live in the parent's memory, so it
    // sends one text back over this pipe.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Read before the new user namespace exists: inside it, until a mapping is written, the ids no
    // longer read as the real ones.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // The namespaces and the mount belong to the child and vanish with it; the test process keeps
    // its own view of the file system. A forked child also has a single thread, which unshare
    // demands for a new user namespace.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        // Sends the text and ends the child at once, so the first message is the only one. _exit
        // skips destructors and exit handlers, which would otherwise run a second time on state
        // copied from the parent.
        auto tell = [&](const std::string& t) {
            (void)!write(out[1], t.data(), t.size());
            _exit(0);
        };
        auto put = [](const char* file, const std::string& text) {
            std::ofstream f(file);
            f << text;
            // The kernel judges these files at the write, so the stream is flushed here to learn
            // whether the text was accepted.
            return static_cast<bool>(f.flush());
        };
        // The user namespace gives the child the right to mount, and the mount namespace keeps the
        // mount to itself. Systems that forbid this make the test skip, not fail.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) tell("SKIP no user namespace here");
        // An unprivileged process may write gid_map only after setgroups has been denied, so this
        // has to come first.
        put("/proc/self/setgroups", "deny");
        // Maps root inside to the user who runs the test, for a single id each.
        if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            tell("SKIP no user namespace here");
        // The size goes in as a mount option in bytes; 24576 is six pages of 4096, and tmpfs hands
        // out whole pages.
        if (mount("none", disk.c_str(), "tmpfs", 0, ("size=" + std::to_string(diskBytes)).c_str()) != 0)
            tell("SKIP no tmpfs may be mounted here");
        // Only the recording lands on the small disk. The far end's file goes to the folder
        // outside it and takes none of its room.
        CutRecording c = RecordThreeSeconds(disk + "/full.wav");
        struct statvfs st {};
        // The block count and block size come from the mounted disk, after the recording has
        // ended.
        statvfs(disk.c_str(), &st);
        // The room the disk had: what the file got plus what is still free.
        const std::size_t room = c.file.size() - 44 + static_cast<std::size_t>(st.f_bavail) * st.f_bsize;
        // Guards the test itself: had all three seconds fitted, no write would have failed and
        // there would be nothing to judge.
        if (c.file.size() - 44 >= 3 * 16000u) tell("the disk never filled");
        tell(CheckCut(c, far, kFarAt, room));
    }
    // The parent must drop its own writing end, or the read below would never see the end of the
    // pipe.
    close(out[1]);
    std::string told;
    char buf[512];
    // Reads until the child has closed its end, in pieces, and only then waits for it; the other
    // order could leave a child stuck on a full pipe.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) told.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that crashed has sent nothing, which would look like success further down, so its
    // exit is checked first.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << told;
    // The text after the five characters of "SKIP " becomes the reason shown.
    if (told.rfind("SKIP ", 0) == 0) GTEST_SKIP() << told.substr(5);
    // An empty text is CheckCut's sign that all its conditions held.
    EXPECT_EQ(told, "");
}

TEST_F(PlayTest, RecordingPausesAndScalesByItsVolume) {
    Open();
    auto far = Sine(500, 4000, 16000);
    std::string farWav = dir + "/far.wav", rec = dir + "/r.wav";
    WriteWav(farWav, 8000, 1, 16, far);
    box->Ring("1");
    loop.Advance(10);
    QNV_SetDevCtrl(0, 2, 1);  // answers the incoming call
    // The far end's audio and the recording start at the same virtual moment, so their samples
    // have the same index at first.
    ASSERT_TRUE(box->FarPlay(farWav));
    int h = QNV_RecordFile(0, 1, 5, 2, const_cast<char*>(rec.c_str()));
    loop.Advance(100);
    // The far end goes on speaking during the pause; its 800 samples of that time are not
    // recorded.
    EXPECT_EQ(QNV_RecordFile(0, 2, h, 0, const_cast<char*>("")), 1);
    loop.Advance(100);
    EXPECT_EQ(QNV_RecordFile(0, 3, h, 0, const_cast<char*>("")), 1);
    EXPECT_EQ(QNV_RecordFile(0, 6, h, 50, const_cast<char*>("0")), 1);
    loop.Advance(100);
    EXPECT_EQ(QNV_RecordFile(0, 6, h, 0, const_cast<char*>("0")), 1);  // volume 0 records silence
    loop.Advance(100);
    char name[8];
    EXPECT_EQ(QNV_RecordFile(0, 8, h, sizeof name, name), 7) << "the name is cut to the buffer";
    auto s = Samples(ReadFile(rec));
    // Three recorded stretches of 100 ms, 800 samples each; the pause takes up no room in the
    // file.
    ASSERT_EQ(s.size(), 2400u);
    for (std::size_t i = 0; i < 800; ++i) ASSERT_EQ(s[i], far[i]) << i;
    // Sample 800 of the file is the first after the pause and so comes from far[1600]. The volume
    // is a percentage in integer arithmetic, which rounds towards zero: a sample of -3 at 50
    // becomes -1.
    for (std::size_t i = 800; i < 1600; ++i) ASSERT_EQ(s[i], far[i + 800] * 50 / 100) << i;
    for (std::size_t i = 1600; i < 2400; ++i) ASSERT_EQ(s[i], 0) << i;
}

TEST_F(PlayTest, MemoryRecordingHandsOutWhatWasRecordedSinceTheLastRead) {
    Open();
    std::string farWav = dir + "/far.wav";
    auto far = Sine(700, 2000, 8000);
    WriteWav(farWav, 8000, 1, 16, far);
    box->Ring("1");
    loop.Advance(10);
    box->LiftHandset();
    box->FarPlay(farWav);
    int h = QNV_RecordBuf(0, 1, 0, 0, nullptr);
    ASSERT_GT(h, 0);
    loop.Advance(100);
    std::vector<unsigned char> buf(4000);
    // The answer is the number of bytes there were, not the size asked for: 100 ms of 16 bytes
    // each.
    EXPECT_EQ(QNV_RecordBuf(0, 2, h, 4000, buf.data()), 1600);
    // The second sample is used because the first one of a sine is 0 and would also match an
    // untouched buffer.
    EXPECT_EQ(static_cast<std::int16_t>(buf[2] | buf[3] << 8), far[1]);
    // No time has passed since the last read, so there is nothing to hand out.
    EXPECT_EQ(QNV_RecordBuf(0, 2, h, 4000, buf.data()), 0);
    // Handles that are no memory recording of this channel read nothing.
    const std::string rec = dir + "/file.wav";
    const int fileHandle = QNV_RecordFile(0, 1, 5, 3, const_cast<char*>(rec.c_str()));
    ASSERT_GT(fileHandle, 0);
    // By now the memory recording holds another 1600 bytes; a wrong handle that reached it would
    // return them instead of 0.
    loop.Advance(100);
    for (int other : {fileHandle, h + 100, 0, -1}) EXPECT_EQ(QNV_RecordBuf(0, 2, other, 4000, buf.data()), 0) << other;
    EXPECT_EQ(QNV_RecordBuf(0, 9, h, 0, nullptr), 1);
    EXPECT_EQ(QNV_RecordBuf(0, 2, h, 4000, buf.data()), 0) << "a released handle";
    EXPECT_EQ(QNV_RecordFile(0, 9, fileHandle, 0, const_cast<char*>("")), 1);
}

// The keys' tones, as a recording of the line holds them: each key the
// box sends is its row's and its column's frequency, the two strongest of
// the eight.
TEST_F(PlayTest, EachKeySoundsAsItsRowAndColumn) {
    Open();
    const std::string keys = "123A456B789C*0#D", rec = dir + "/keys.wav";
    box->Ring("1");
    loop.Advance(10);
    box->LiftHandset();
    int h = QNV_RecordFile(0, 1, 5, 3, const_cast<char*>(rec.c_str()));
    ASSERT_GT(h, 0);
    ASSERT_EQ(QNV_General(0, 2, 0, keys.c_str()), 1);  // 100 ms of tone, 100 ms of silence each
    // Sixteen keys of 200 ms each are 3200 ms, or 25600 samples.
    loop.Advance(200 * 16);
    char name[260];
    ASSERT_GT(QNV_RecordFile(0, 8, h, sizeof name, name), 0);
    QNV_RecordFile(0, 9, h, 0, const_cast<char*>(""));
    const auto s = Samples(ReadFile(rec));
    ASSERT_GE(s.size(), 1600u * 16);
    // The first four are the rows and the last four the columns, in the order of the key table
    // used below.
    const double freqs[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
    for (std::size_t k = 0; k < keys.size(); ++k) {
        double power[8];
        for (int f = 0; f < 8; ++f) {  // Goertzel over the key's 800 samples of tone
            // The filter's factor for one frequency at 8000 samples a second; for 697 Hz it is
            // about 1.708.
            const double w = 2 * std::cos(6.283185307179586 * freqs[f] / 8000);
            double a = 0, b = 0;
            // Key k begins at sample 1600 * k and sounds for 800: key 3 covers 4800 to 5599. The
            // silence after it is left out.
            for (std::size_t i = 1600 * k; i < 1600 * k + 800; ++i) {
                const double c = s[i] + w * a - b;
                b = a;
                a = c;
            }
            // The squared strength of the frequency, taken from the last two filter values without
            // needing a phase.
            power[f] = a * a + b * b - w * a * b;
        }
        // Row and column are searched separately, each among its own four, and the column's index
        // is brought back to 0 to 3.
        const int row = static_cast<int>(std::max_element(power, power + 4) - power);
        const int col = static_cast<int>(std::max_element(power + 4, power + 8) - power) - 4;
        // Row 1 and column 2 give index 1 * 4 + 2 = 6, which is the key 6.
        EXPECT_EQ(std::string(1, "123A456B789C*0#D"[row * 4 + col]), keys.substr(k, 1));
        // The weaker of the two tones must still be 100 times as strong as the next row and the
        // next column, counted round from 3 to 0. A noisy or smeared tone might win the search
        // above but would not pass this.
        EXPECT_GT(std::min(power[row], power[4 + col]), 100 * std::max({power[(row + 1) % 4], power[4 + (col + 1) % 4]}))
            << keys[k];
    }
}

TEST_F(PlayTest, RecordingRefusedWithoutAWritablePath) {
    Open();
    // A recording that cannot start answers 0, not a negative number as playing does; missing
    // folders are not created for it.
    EXPECT_EQ(QNV_RecordFile(0, 1, 5, 3, const_cast<char*>("")), 0);
    std::string bad = dir + "/no/such/folder/x.wav";
    EXPECT_EQ(QNV_RecordFile(0, 1, 5, 3, const_cast<char*>(bad.c_str())), 0);
    EXPECT_EQ(box->Recordings(), 0);
}

// ---- window hooks ---------------------------------------------------------------------------

TEST_F(BoxTest, HookInstalledAfterTheReceiverSurvivesTheReceiversRemoval) {
    Open();
    // The receiver of the box's events takes the window first, then another
    // class (the socket layer, say) hooks it for messages of its own.
    std::vector<std::string> got;
    plat::Hook receiver{};
    // The lambda holds the hook by reference, because previous is known only once InstallWndProc
    // has returned. The variable therefore has to live as long as the hook is in place.
    receiver = plat::InstallWndProc(win, [&](const plat::Msg& m) -> plat::LRESULT {
        if (m.message == qnv::kEventMessage) {
            got.push_back("receiver");
            return 0;
        }
        // Whatever is not its own goes on to the procedure that was there before; without this the
        // window would lose those messages.
        return receiver.previous(m);
    });
    plat::Hook later{};
    later = plat::InstallWndProc(win, [&](const plat::Msg& m) -> plat::LRESULT {
        if (m.message == plat::WM_USER + 26) {
            got.push_back("later");
            return 7;
        }
        // The later hook passes box events on to the receiver, so a message travels from the
        // newest hook to the window.
        return later.previous(m);
    });
    box->PlugMic();
    loop.Advance(100);
    EXPECT_EQ(got, (std::vector<std::string>{"receiver"}));
    // The receiver returned without passing the event on, so the fixture's window has not seen it.
    EXPECT_TRUE(Take().empty()) << "the receiver handled the event";

    // The removed hook sits in the middle of the chain. The later one still has its previous, and
    // that path must now lead to the window without running the receiver.
    ASSERT_TRUE(plat::RemoveWndProc(win, receiver.token));
    got.clear();
    box->UnplugMic();
    plat::PostMessage(win, plat::WM_USER + 26);
    loop.Advance(100);
    EXPECT_EQ(got, (std::vector<std::string>{"later"}));
    // The clock stood at 100 ms when the plug was pulled, and the event takes 50 more.
    EXPECT_EQ(Take(), (Lines{"@150 c0 23/0"})) << "the event passes through the later hook to the window";
    // SendMessage returns the procedure's own result, which a posted message cannot, so this shows
    // that the later hook answered.
    EXPECT_EQ(plat::SendMessage(win, plat::WM_USER + 26), 7);
}

// ---- text commands and the control port ---------------------------------------------------

TEST_F(BoxTest, TextCommandsDriveTheLine) {
    box->SetChannels({1, 2}, qnv::kCapPolarity);
    Open(2);
    const char* const kHelp =
        "OK [ch=<n>] ring <number|-> [before|after] | abandon | lift | putdown | plugmic | unplugmic | "
        "answer [wav] | play <wav> | dtmf <digits> | farhangup | cut | restore | pullusb | plugusb | "
        "taken <n> | status | calls";
    // The commands run in order on one box with no time passing between them, so each answer
    // reflects what the earlier ones changed: the second ring is refused because the first one is
    // on, and the status after it says ringing. A command without ch= goes to channel 0.
    struct Case { const char* line; const char* answer; } cases[] = {
        {"ring 13800 before", "OK"},
        {"ring 1", "ERR not possible now"},
        {"ch=1 ring - after", "OK"},
        {"ch=7 lift", "ERR no such channel"},
        {"ring 1 sideways", "ERR usage: ring <number|-> [before|after]"},
        {"frobnicate", "ERR unknown command"},
        {"taken x", "ERR usage: taken <n>"},
        {"play", "ERR usage: play <wav>"},
        {"plugmic", "OK"},
        {"status", "OK open=1 usb=1 hook=0 handset=0 mic=1 cut=0 far=ringing dialed=- playbacks=0 recordings=0"},
        {"lift", "OK"},
        {"ch=1 cut", "OK"},
        {"ch=1 status", "OK open=1 usb=1 hook=0 handset=0 mic=0 cut=1 far=idle dialed=- playbacks=0 recordings=0"},
        {"calls", "OK 0"},
        {"help", kHelp},
        {"ch=1", kHelp},
        {"play \t\r", "ERR usage: play <wav>"},  // blanks around the argument are not part of it
        {"taken 0 \t", "OK"},
        {"taken 9", "OK"},
    };
    box->TakeCalls();
    QNV_SetParam(0, 1, 8);
    QNV_General(0, 2, 0, "5");
    // The log lists SDK calls only, with their arguments and results, joined by bars after their
    // number.
    EXPECT_EQ(box->Command("calls"), "OK 2 | QNV_SetParam(0,1,8)=1 | QNV_General(0,2,0,\"5\")=1");
    // Emptied so that the table's own calls command answers 0; this also shows that the text
    // commands before it leave no entry.
    box->TakeCalls();
    for (auto& c : cases) EXPECT_EQ(box->Command(c.line), c.answer) << c.line;
    // The lift came while channel 0 was ringing, so it answered the call.
    EXPECT_EQ(box->FarState(0), Far::Connected);
    loop.Advance(1000);
    // No ring and no number appear: both calls were placed and then answered or cut at the same
    // virtual moment, before their first event was due.
    EXPECT_EQ(Take(), (Lines{"@30 c0 1/0", "@50 c0 22/0", "@100 c1 18/0"}));
    // The cable pulled on the port: the loss is seen at once, the box closes after.
    Mark();
    EXPECT_EQ(box->Command("ch=1 pullusb"), "OK");
    // The cable belongs to the box, so pulling it by way of channel 1 shows on channel 0 too. open
    // stays 1 until the loss has been reported.
    EXPECT_EQ(box->Command("status"),
              "OK open=1 usb=0 hook=1 handset=1 mic=1 cut=0 far=connected dialed=- playbacks=0 recordings=0");
    loop.Advance(1000);
    // The loss is reported on the channel the command named.
    EXPECT_EQ(Take(), (Lines{"@50 c1 195/0"}));
    EXPECT_FALSE(box->IsOpen());
}

// What the port sends on `fd` until it closes it ("|closed" then ends the
// text) or `until` arrives, the commands running on this thread meanwhile.
std::string ReadPort(plat::VirtualLoop& loop, int fd, const std::string& until = {}) {
    std::string in;
    for (int i = 0; i < 2000 && (until.empty() || in.find(until) == std::string::npos); ++i) {
        // Commands reach the box as messages on this thread's loop, so no answer can arrive unless
        // the loop is pumped between the reads. This is also why poll waits only briefly.
        loop.PumpOnce();
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5) > 0) {
            char buf[512];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // An orderly close gives 0 and a reset gives -1; both count as closed.
            if (n <= 0) return in + "|closed";
            in.append(buf, static_cast<std::size_t>(n));
        }
    }
    return in;
}

// Gives a connected socket that the caller has to close, or -1 when nothing accepts at that
// address.
int Connect(const char* ip, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(BoxTest, ControlPortAnswersCommandsOnLoopbackOnly) {
    Open();
    int port = box->OpenControlPort(0);
    ASSERT_GT(port, 0);
    EXPECT_EQ(box->ControlPort(), port);
    EXPECT_EQ(Connect("127.0.0.2", port), -1) << "bound to 127.0.0.1 alone";
    int fd = Connect("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    // Three commands in one send, with both kinds of line ending: the port has to split them
    // itself and answer in order.
    std::string out = "ring 4001 before\r\nstatus\nquit\n";
    ASSERT_EQ(send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    const std::string in = ReadPort(loop, fd, "bye");
    close(fd);
    EXPECT_EQ(in, "OK\nOK open=1 usb=1 hook=0 handset=0 mic=0 cut=0 far=ringing dialed=- playbacks=0 recordings=0\n"
                  "OK bye\n");
    loop.Advance(1000);
    // The times count from the ring command, since the virtual clock stood still while the port
    // was read.
    EXPECT_EQ(Take(), (Lines{"@300 c0 4/0 4001", "@800 c0 3/0 4001"}));
    box->CloseControlPort();
    EXPECT_EQ(box->ControlPort(), 0);
    // The connection must fail and not just go unanswered, so the listening socket has to be gone.
    EXPECT_EQ(Connect("127.0.0.1", port), -1);
}

// A line longer than 4096 bytes is refused and ends its connection; eight
// connections are served at once, a ninth is closed at once.
TEST_F(BoxTest, ControlPortRefusesOverlongLinesAndANinthConnection) {
    Open();
    int port = box->OpenControlPort(0);
    ASSERT_GT(port, 0);
    int fd = Connect("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    // Blanks after the command are dropped, so this is a plain status that is close to the limit
    // in length.
    const std::string justFits = "status" + std::string(4090 - 6, ' ') + "\n";  // 4090 bytes and its end
    ASSERT_EQ(send(fd, justFits.data(), justFits.size(), MSG_NOSIGNAL), static_cast<ssize_t>(justFits.size()));
    EXPECT_EQ(ReadPort(loop, fd, "\n").rfind("OK open=1", 0), 0u);
    // Sent without a line end: the port has to refuse it by its length alone and not go on
    // collecting.
    const std::string endless(4097, 'x');
    ASSERT_EQ(send(fd, endless.data(), endless.size(), MSG_NOSIGNAL), static_cast<ssize_t>(endless.size()));
    EXPECT_EQ(ReadPort(loop, fd), "ERR line too long\n|closed");
    close(fd);

    auto ask = [&](int f, const std::string& line) {
        EXPECT_EQ(send(f, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
        return ReadPort(loop, f, "\n");
    };
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {
        fds.push_back(Connect("127.0.0.1", port));
        ASSERT_GE(fds.back(), 0);
        // Each connection is answered before the next is opened, so all eight are known to be
        // served and not merely queued by the system.
        EXPECT_EQ(ask(fds.back(), "taken 0\n"), "OK\n") << "connection " << i;
    }
    // connect succeeds because the system completes it before the port decides; the refusal shows
    // only as a close without an answer.
    int ninth = Connect("127.0.0.1", port);
    ASSERT_GE(ninth, 0);
    ASSERT_EQ(send(ninth, "taken 0\n", 8, MSG_NOSIGNAL), 8);
    EXPECT_EQ(ReadPort(loop, ninth), "|closed") << "closed unanswered";
    close(ninth);
    EXPECT_EQ(ask(fds[0], "quit\n"), "OK bye\n");
    // Waiting for the close makes sure that the place is free before the next connection asks for
    // it.
    EXPECT_EQ(ReadPort(loop, fds[0]), "|closed");
    int next = Connect("127.0.0.1", port);  // in the place of the one that quit
    ASSERT_GE(next, 0);
    EXPECT_EQ(ask(next, "taken 0\n"), "OK\n");
    close(next);
    for (int f : fds) close(f);
    box->CloseControlPort();
}

// The helper program beside this test.
QString ProbePath() { return QString::fromStdString(SelfDir() + "/voicebox_port_probe"); }

TEST(BoxPort, OpensAtFirstUseWhenTheEnvironmentNamesIt) {
    // A fresh process: the port is looked up once, at the box's first use.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is 0, so the system picks a free one; getsockname reads it, and
    // closing the socket frees it for the child.
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(probe);
    QProcess child;
    // The child gets the whole environment of this process with one variable added, since it may
    // need the rest to start.
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("VOSTREL_VOICEBOX_PORT", QString::number(port));
    child.setProcessEnvironment(env);
    const QString probeExe = ProbePath();
    child.start(probeExe, {});
    ASSERT_TRUE(child.waitForFinished(20000));
    EXPECT_EQ(QString::fromUtf8(child.readAllStandardOutput()).trimmed().toStdString(), "port " + std::to_string(port));
    QProcess plain;
    // Started with the environment unchanged. The expected 0 therefore requires that the variable
    // is not set for the test run itself.
    plain.start(probeExe, {});
    ASSERT_TRUE(plain.waitForFinished(20000));
    EXPECT_EQ(QString::fromUtf8(plain.readAllStandardOutput()).trimmed().toStdString(), "port 0");
}

}  // namespace
