// The box on the programs' own loop, in real time: events come on Qt's
// timers, the control port's commands cross threads by posted messages, and
// recordings grow with the clock.
#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "platform/core/qt_loop.h"
#include "platform/core/winmsg.h"
#include "platform/voicebox/driver.h"
#include "platform/voicebox/qnviccub.h"
#include "tests/voicebox/box_fixture.h"

vbox::Driver* vbtest::DefaultBox() { return VoiceBoxSimDriver(); }

namespace {

struct Got {
    std::uint32_t tick;
    qnv::EventRecord rec;
};

class RealTimeTest : public ::testing::Test {
protected:
    // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so both
    // are members declared before app. Members are built in the order written here: the
    // application, the loop, then the window.
    int argc = 1;
    char name[8] = "test";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    plat::QtLoop loop;  // the loop in use while it lives
    vbox::Driver* box = VoiceBoxSimDriver();
    std::vector<Got> got;
    plat::HWND win = plat::CreateMessageWindow([this](const plat::Msg& m) -> plat::LRESULT {
        qnv::EventRecord r;
        // Only records that decode are kept, so a malformed one makes WaitFor run out of time
        // instead of counting as an event.
        if (m.message == qnv::kEventMessage && qnv::EventRecord::Decode(m.record.data(), m.record.size(), r))
            got.push_back({plat::GetTickCount(), r});
        return 0;
    });
    std::string dir = vbtest::TempDir();

    void SetUp() override {
        box->Reset();
        ASSERT_GT(QNV_OpenDevice(0, 0, ""), 0);
        QNV_Event(0, 30, win, "0", "0", 0);
    }
    void TearDown() override {
        // The port goes first, so that no further command can reach the box while it is reset.
        box->CloseControlPort();
        box->Reset();
        plat::DestroyWindow(win);
        std::string cmd = dir;
        for (const char* f : {"/p.wav", "/r.wav"}) std::remove((dir + f).c_str());
        rmdir(dir.c_str());
    }
    // Returns as soon as n events are there; after ms it gives false, so a missing event fails the
    // test and does not hang it.
    bool WaitFor(std::size_t n, std::uint32_t ms = 5000) {
        plat::WaitMs(ms, [&] { return got.size() >= n; });
        return got.size() >= n;
    }
};

TEST_F(RealTimeTest, ControlPortCommandsRingTheLine) {
    int port = box->OpenControlPort(0);
    ASSERT_GT(port, 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Read before the command is sent: the measured delay of the ring can then only come out
    // longer than the real one, so a slow machine cannot break the lower bound.
    std::uint32_t sent = plat::GetTickCount();
    std::string line = "ring 8613900001111 before\n";
    ASSERT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(WaitFor(2));
    EXPECT_EQ(got[0].rec.type, qnv::kEvCallerId);
    EXPECT_EQ(got[0].rec.data, "8613900001111");
    EXPECT_EQ(got[1].rec.type, qnv::kEvRing);
    EXPECT_GE(got[1].tick - sent, vbox::delay::kFirstRingAfterId);
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // MSG_DONTWAIT makes recv return -1 when no answer has come; the text is then empty and the
    // comparison fails without blocking.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "OK\n");
    close(fd);
}

TEST_F(RealTimeTest, PlaybackEndsAndRecordingHoldsTheElapsedTime) {
    vbtest::WriteWav(dir + "/p.wav", 8000, 1, 16, vbtest::Sine(440, 2000, 1600));  // 200 ms
    std::string rec = dir + "/r.wav";
    std::uint32_t beforeStart = plat::GetTickCount();
    int r = QNV_RecordFile(0, 1, 5, 3, const_cast<char*>(rec.c_str()));
    std::uint32_t afterStart = plat::GetTickCount();
    ASSERT_GT(r, 0);
    int h = QNV_PlayFile(0, 1, 0, 0, (dir + "/p.wav").c_str());
    ASSERT_GT(h, 0);
    ASSERT_TRUE(WaitFor(1));
    EXPECT_EQ(got[0].rec.type, qnv::kEvPlayEnd);
    EXPECT_EQ(got[0].rec.result, h);
    plat::WaitMs(100);
    char name[260];
    std::uint32_t beforeStop = plat::GetTickCount();
    ASSERT_GT(QNV_RecordFile(0, 8, r, 260, name), 0);
    std::uint32_t afterStop = plat::GetTickCount();
    // The 200 ms of playback and the 100 ms waited after it lie between the two reads.
    EXPECT_GE(beforeStop - afterStart, 300u);
    // 8000 samples a second, 2 bytes each, for the time between the box's
    // clock reads inside the two calls.
    std::ifstream f(rec, std::ios::binary | std::ios::ate);
    // The position at the end is the file's size. For 300 ms that is 4844 bytes: (4844 - 44) / 2 =
    // 2400 samples, which is 300 * 8.
    std::uint32_t samples = (static_cast<std::uint32_t>(f.tellg()) - 44) / 2;
    EXPECT_GE(samples, (beforeStop - afterStart) * 8);
    EXPECT_LE(samples, (afterStop - beforeStart) * 8);
}

}  // namespace
