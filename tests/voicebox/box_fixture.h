// Shared pieces of the voice-box tests: a virtual-time loop, a window that
// collects the box's events, and small WAV fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include "platform/core/winmsg.h"
#include "platform/voicebox/driver.h"
#include "platform/voicebox/qnviccub.h"

namespace vbtest {

// Writes a WAV file of any PCM shape (also shapes the box refuses).
inline void WriteWav(const std::string& path, std::uint32_t rate, std::uint16_t channels, std::uint16_t bits,
                     const std::vector<std::int16_t>& samples, std::uint16_t format = 1) {
    std::vector<unsigned char> data;
    for (auto s : samples) {
        if (bits == 8) {
            // Eight-bit WAV samples are unsigned with silence at 128, so the high byte is shifted
            // up: -32768 becomes 0, 0 becomes 128 and 32767 becomes 255.
            data.push_back(static_cast<unsigned char>((s >> 8) + 128));
        } else {
            data.push_back(static_cast<unsigned char>(s & 0xff));
            data.push_back(static_cast<unsigned char>((static_cast<std::uint16_t>(s) >> 8) & 0xff));
        }
    }
    auto u32 = [](std::vector<unsigned char>& v, std::uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<unsigned char>(x >> (8 * i)));
    };
    auto u16 = [](std::vector<unsigned char>& v, std::uint16_t x) {
        v.push_back(static_cast<unsigned char>(x));
        v.push_back(static_cast<unsigned char>(x >> 8));
    };
    std::vector<unsigned char> f{'R', 'I', 'F', 'F'};
    // The RIFF size leaves out the file's first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8
    // for the data chunk's head make 36, plus the samples.
    u32(f, 36 + static_cast<std::uint32_t>(data.size()));
    for (char c : std::string("WAVEfmt ")) f.push_back(static_cast<unsigned char>(c));
    u32(f, 16);
    u16(f, format);
    u16(f, channels);
    u32(f, rate);
    u32(f, rate * channels * bits / 8);
    u16(f, static_cast<std::uint16_t>(channels * bits / 8));
    u16(f, bits);
    for (char c : std::string("data")) f.push_back(static_cast<unsigned char>(c));
    u32(f, static_cast<std::uint32_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    std::FILE* out = std::fopen(path.c_str(), "wb");
    // ASSERT_NE returns from this function alone, which is why it must return void; the caller
    // runs on and meets the failure later as a missing file.
    ASSERT_NE(out, nullptr) << path;
    std::fwrite(f.data(), 1, f.size(), out);
    std::fclose(out);
}

// The phase starts at 0, so the first sample is 0 and cannot tell the tone from silence. The
// amplitude must fit a 16-bit sample.
inline std::vector<std::int16_t> Sine(double hz, int amplitude, std::size_t n, std::uint32_t rate = 8000) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(6.283185307179586 * hz * double(i) / rate)));
    return v;
}

// The folder of the running test program.
inline std::string SelfDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink puts no NUL at the end, so the length it returns bounds the text; on failure the
    // path is empty.
    std::string self(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return self.substr(0, self.rfind('/'));
}

// The program folder of the build (VOSTREL_BIN_DIR, else beside the tests).
inline std::string BinDir() {
    const char* env = std::getenv("VOSTREL_BIN_DIR");
    return env && *env ? std::string(env) : SelfDir() + "/../bin";
}

inline std::string TempDir() {
    // mkdtemp writes the folder's name over the X letters, so the template must be a writable
    // array.
    char tmpl[] = "/tmp/vbtestXXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

// One event as the window got it: "@<ms since start> c<channel> <type>/<result> <data>".
struct Seen {
    std::uint32_t at;
    qnv::EventRecord rec;
    std::size_t size;
    std::string Text() const {
        return "@" + std::to_string(at) + " c" + std::to_string(rec.channel) + " " + std::to_string(rec.type) + "/" +
               std::to_string(rec.result) + (rec.data.empty() ? "" : " " + rec.data);
    }
};

// The box a test program drives unless its fixture finds another.
vbox::Driver* DefaultBox();

class BoxTest : public ::testing::Test {
protected:
    plat::VirtualLoop loop;
    vbox::Driver* box = nullptr;
    plat::HWND win = 0;
    std::uint32_t t0 = 0;
    std::vector<Seen> seen;
    std::vector<plat::Record> raw;
    bool inCall = false;   // set while a test's SDK call runs
    bool deliveredInCall = false;

    virtual vbox::Driver* FindBox() { return DefaultBox(); }

    void SetUp() override {
        plat::SetLoop(&loop);
        box = FindBox();
        ASSERT_NE(box, nullptr);
        // The driver is not the fixture's own and may carry state from an earlier test, so each
        // test starts from a reset.
        box->Reset();
        win = plat::CreateMessageWindow([this](const plat::Msg& m) -> plat::LRESULT {
            if (m.message != qnv::kEventMessage) return 0;
            if (inCall) deliveredInCall = true;
            Seen s{loop.Tick() - t0, {}, m.record.size()};
            qnv::EventRecord::Decode(m.record.data(), m.record.size(), s.rec);
            seen.push_back(s);
            raw.push_back(m.record);
            return 0;
        });
        t0 = loop.Tick();
    }
    // GoogleTest runs this also after a fatal failure in SetUp, when box may still be null. The
    // box is reset while the window and the loop still exist.
    void TearDown() override {
        if (box) box->Reset();
        plat::DestroyWindow(win);
        plat::SetLoop(nullptr);
    }

    void Open(int channels = 1) {
        ASSERT_GT(QNV_OpenDevice(0, 0, ""), 0);
        // Subscribes the window channel by channel; a test that expects events of channel 1 passes
        // 2.
        for (int ch = 0; ch < channels; ++ch) ASSERT_EQ(QNV_Event(ch, 30, win, "0", "0", 0), 1);
    }
    // Restarts the clock of the events.
    void Mark() {
        // Messages posted earlier are delivered first, so that clearing drops them and they cannot
        // show up after the new start.
        loop.PumpOnce();
        seen.clear();
        raw.clear();
        t0 = loop.Tick();
    }
    // t0 stays as it is, so events taken later are still timed from the last Mark or SetUp.
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        for (auto& s : seen) out.push_back(s.Text());
        seen.clear();
        raw.clear();
        return out;
    }
};

}  // namespace vbtest
