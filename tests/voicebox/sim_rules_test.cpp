// The simulated box's answers in the states a service seldom brings it to.
#include <QProcess>
#include <QString>

#include "tests/voicebox/box_fixture.h"

using namespace vbtest;
using Lines = std::vector<std::string>;

namespace {

class PlayRulesTest : public BoxTest {
protected:
    std::string dir = TempDir();
    void TearDown() override {
        BoxTest::TearDown();
        QProcess::execute("rm", {"-rf", QString::fromStdString(dir)});
    }
    std::string Wav(const std::string& name, std::size_t n) {
        std::string p = dir + "/" + name;
        WriteWav(p, 8000, 1, 16, Sine(440, 3000, n, 8000));
        return p;
    }
};

// Resuming a playback that is not paused answers 0 and leaves its end where
// it was, as pausing one that is paused already does.
TEST_F(PlayRulesTest, ResumeOfAPlaybackThatRunsAnswersNothing) {
    Open();
    std::string p = Wav("a.wav", 8000);
    int h = QNV_PlayFile(0, 1, 0, 0, p.c_str());
    ASSERT_GT(h, 0);
    loop.Advance(200);
    EXPECT_EQ(QNV_PlayFile(0, 6, h, 0, ""), 0) << "not paused";
    loop.Advance(300);
    EXPECT_EQ(QNV_PlayFile(0, 5, h, 0, ""), 1);
    EXPECT_EQ(QNV_PlayFile(0, 6, h, 0, ""), 1);
    EXPECT_EQ(QNV_PlayFile(0, 6, h, 0, ""), 0) << "resumed already";
    loop.Advance(2000);
    EXPECT_EQ(Take(), (Lines{"@1000 c0 7/" + std::to_string(h) + " " + p}));
    EXPECT_EQ(QNV_PlayFile(0, 6, h, 0, ""), 0) << "ended";
}

}  // namespace
