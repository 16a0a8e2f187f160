// The recorders' WAV writer: the header kept current while the file grows,
// and writes that fail (a file-size limit) leaving a valid file of what was
// written, reported once.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "sip_library/ua/conf.h"
#include "sip_library/ua/ports.h"
#include "tests/support/file_size_limit.h"

namespace {

struct Dir {
    std::string path;
    Dir() {
        char tmpl[] = "/tmp/wavwriter-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~Dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::vector<char> Bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The sizes the header holds: RIFF's and data's.
struct Sizes {
    std::uint32_t riff = 0, data = 0;
    std::size_t file = 0;
};
Sizes HeaderOf(const std::string& path) {
    std::vector<char> b = Bytes(path);
    Sizes s;
    s.file = b.size();
    if (b.size() < 44) return s;
    std::memcpy(&s.riff, &b[4], 4);
    std::memcpy(&s.data, &b[40], 4);
    return s;
}

// A 20 ms frame of 8 kHz.
std::vector<std::int16_t> Frame(int n) {
    std::vector<std::int16_t> f(160);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::int16_t>(1000 + n);
    return f;
}

// The file holds `frames` whole frames of Frame(1) ... Frame(frames), and its
// header counts them.
void ExpectWholeFrames(const std::string& path, int frames) {
    const Sizes s = HeaderOf(path);
    EXPECT_EQ(s.file, 44u + 320u * frames);
    EXPECT_EQ(s.data, 320u * frames);
    EXPECT_EQ(s.riff, 36 + s.data);
    ua::WavData d;
    ASSERT_EQ(ua::ReadWav(path, &d), ua::kSuccess);
    ASSERT_EQ(d.samples.size(), 160u * frames);
    EXPECT_EQ(d.samples.back(), 1000 + frames);
}

using testsupport::FileSizeLimit;

// A file that grows stays a valid WAV: after every second of audio the
// header counts what the file holds, and in between it never counts more
// than the file holds (what a process killed then leaves).
TEST(WavWriter, TheHeaderCountsTheAudioAtLeastOnceASecondAndAtClose) {
    Dir dir;
    const std::string path = dir.path + "/grow.wav";
    std::shared_ptr<ua::WavWriter> w;
    ASSERT_EQ(ua::WavWriter::Create(path, 8000, &w), ua::kSuccess);
    for (int f = 1; f <= 130; ++f) {  // 2.6 s
        auto frame = Frame(f);
        w->PutFrame(frame.data(), 160);
        const Sizes s = HeaderOf(path);
        ASSERT_EQ(s.file, 44u + 320u * f) << f;  // each frame is in the file as it comes
        ASSERT_EQ(s.riff, 36 + s.data) << f;
        ASSERT_LE(s.data + 44, s.file) << f;
        // At most a second behind.
        ASSERT_GE(s.data + 16000, 320u * f) << f;
        if (f % 50 == 0) {
            ASSERT_EQ(s.data, 320u * f) << f;
        }
    }
    EXPECT_EQ(w->Close(), ua::kSuccess);
    ExpectWholeFrames(path, 130);
}

// Under a file-size limit reached mid-frame (SIGXFSZ ignored, as the
// service ignores it): the recording ends at the last whole frame before
// the limit, the header says so, nothing more is written, and the failure
// is reported once, with the status of the write that failed.
TEST(WavWriter, AWriteThatFailsEndsTheFileWholeAndIsReportedOnce) {
    Dir dir;
    const std::string path = dir.path + "/limit.wav";
    std::shared_ptr<ua::WavWriter> w;
    ASSERT_EQ(ua::WavWriter::Create(path, 8000, &w), ua::kSuccess);
    std::vector<ua::Status> reported;
    w->SetFailHandler([&](ua::Status st) { reported.push_back(st); });
    FileSizeLimit limit(44 + 320 * 60 + 160);  // room for 60 frames and a half
    ASSERT_TRUE(limit.Set());
    for (int f = 1; f <= 100; ++f) {
        auto frame = Frame(f);
        w->PutFrame(frame.data(), 160);
    }
    const ua::Status closed = w->Close();
    limit.Lift();

    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], ua::FromErrno(EFBIG));
    EXPECT_EQ(closed, ua::FromErrno(EFBIG));
    EXPECT_EQ(w->SamplesWritten(), 160u * 60);
    ExpectWholeFrames(path, 60);  // the half frame is gone
}

// A sink port that notes each frame the bridge gives it.
class FrameNotes : public ua::Port {
public:
    explicit FrameNotes(std::vector<std::string>& notes) : Port("notes"), notes_(notes) {}
    void PutFrame(const std::int16_t*, unsigned) override { notes_.push_back("frame " + std::to_string(++frames_)); }

private:
    std::vector<std::string>& notes_;
    int frames_ = 0;
};

// In the bridge the writer takes the mixed frames (silence without a
// source). Its failure is reported after the tick in which the write
// failed: once every port of that tick has had its frame, before the next
// tick, with the bridge's lock free for another thread; and once only,
// however many ticks follow.
TEST(WavWriter, InTheBridgeTheFailureIsReportedAfterTheTick) {
    Dir dir;
    ua::Conf conf;
    conf.SetClockRate(8000);
    std::shared_ptr<ua::WavWriter> w;
    ASSERT_EQ(ua::WavWriter::Create(dir.path + "/bridge.wav", 8000, &w), ua::kSuccess);
    w->conf = &conf;
    std::vector<std::string> notes;
    bool lockFree = false;
    w->SetFailHandler([&](ua::Status) {
        notes.push_back("failed");
        std::thread other([&] {
            if (conf.Mutex().try_lock()) {
                lockFree = true;
                conf.Mutex().unlock();
            }
        });
        other.join();
    });
    int slot = conf.Add(w);
    ASSERT_GT(slot, 0);
    ASSERT_GT(conf.Add(std::make_shared<FrameNotes>(notes)), slot);  // served after the writer in a tick
    FileSizeLimit limit(44 + 320 * 3);
    ASSERT_TRUE(limit.Set());
    for (int i = 0; i < 10; ++i) conf.Tick();
    limit.Lift();
    const std::vector<std::string> want{"frame 1", "frame 2", "frame 3", "frame 4", "failed", "frame 5",
                                        "frame 6", "frame 7", "frame 8", "frame 9", "frame 10"};
    EXPECT_EQ(notes, want);
    EXPECT_TRUE(lockFree);
    EXPECT_EQ(w->SamplesWritten(), 160u * 3);
    conf.Remove(slot);
    conf.Tick();
}

}  // namespace
