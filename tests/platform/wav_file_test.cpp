// The WAV reader the players share: the files it takes, and the files no
// player can read, each refused at the open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/wavfile/wav_file.h"
#include "tests/support/hostile_files.h"

namespace {

// Each test writes WAV bytes into a folder of its own, opens the file with a Reader and expects
// wavfile::Check to judge the same path alike. A refused file must also leave the reader without
// frames or samples, and an accepted one must give the listed rate, channels and frame count.
// SetUp makes the folder and TearDown removes it with all that was written.
class WavReader : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/wavfile-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // With an error code given, a failed removal does not throw out of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = dir + "/" + name;
        EXPECT_TRUE(hostile::WriteBytes(path, bytes));
        return path;
    }
};

TEST_F(WavReader, EveryUnreadableFileIsRefusedAtTheOpen) {
    int i = 0;
    for (const hostile::BadWav& bad : hostile::UnreadableWavs()) {
        SCOPED_TRACE(bad.fault);
        const std::string path = write(std::to_string(i++) + ".wav", bad.bytes);
        wavfile::Reader r;
        const wavfile::Error e = r.Open(path);
        EXPECT_TRUE(e == wavfile::Error::NotWav || e == wavfile::Error::Unsupported) << static_cast<int>(e);
        EXPECT_EQ(wavfile::Check(path), e);
        std::int16_t s[4];
        EXPECT_EQ(r.ReadMono(0, s, 4), 0u);  // a refused file gives nothing
        EXPECT_EQ(r.Frames(), 0u);
    }
}

// What the limits let through, next to what they refuse.
TEST_F(WavReader, FilesThePlayersTake) {
    const std::string w = hostile::WavBytes(1600);
    // Header offsets: 22 is the channel count, 24 the rate, 32 the bytes per frame. The last
    // follows the channels: 8 channels take 16 bytes, so 1600 data bytes make 100 frames.
    auto fmt = [&w](std::uint16_t channels, std::uint32_t rate) {
        return hostile::WithField(hostile::WithField(hostile::WithField(w, 22, channels, 2), 24, rate, 4), 32,
                                  2u * channels, 2);
    };
    struct Case {
        const char* name;
        std::string bytes;
        unsigned rate, channels;
        std::uint64_t frames;
    };
    // The LIST literal holds zero bytes, so its length of 12 is given: 4 of id, 4 of size, 3 of
    // data and the pad.
    const Case cases[] = {
        {"8 kHz mono", w, 8000, 1, 800},
        {"8 channels", fmt(8, 8000), 8000, 8, 100},
        {"1000 Hz", fmt(1, 1000), 1000, 1, 800},
        {"384000 Hz", fmt(1, 384000), 384000, 1, 800},
        // An odd-sized chunk before fmt and its pad byte.
        {"a LIST chunk first", w.substr(0, 12) + std::string("LIST\x03\0\0\0abc\0", 12) + w.substr(12), 8000, 1, 800},
        {"no samples", hostile::WavBytes(0), 8000, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write("ok.wav", c.bytes);
        wavfile::Reader r;
        ASSERT_EQ(r.Open(path), wavfile::Error::None);
        EXPECT_EQ(wavfile::Check(path), wavfile::Error::None);
        EXPECT_EQ(r.Rate(), c.rate);
        EXPECT_EQ(r.Channels(), c.channels);
        EXPECT_EQ(r.Frames(), c.frames);
        std::int16_t s[2] = {};
        EXPECT_EQ(r.ReadMono(0, s, 2), c.frames ? 2u : 0u);
        if (c.frames) {
            EXPECT_EQ(s[0], static_cast<std::int16_t>(0x2020));
        }
    }
    EXPECT_EQ(wavfile::Check(dir + "/missing.wav"), wavfile::Error::NotFound);
    EXPECT_EQ(wavfile::Check(dir), wavfile::Error::NotFound);  // a folder is no file
}

}  // namespace
