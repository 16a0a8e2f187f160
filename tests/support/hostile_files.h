// Files that a careless opener stalls on, for the tests of the players: a
// sparse WAV file of any size, WAV files no player can read, a FIFO whose
// blocked opener is let go at a deadline, and the resident memory of a
// process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hostile {

// An 8 kHz mono 16-bit WAV file of `bytes` bytes: the header, `leading`
// samples and then holes (silence) up to the size.
inline bool MakeSparseWav(const std::string& path, std::int64_t bytes, const std::vector<std::int16_t>& leading = {}) {
    unsigned char h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
                           0x40, 0x1f, 0, 0, 0x80, 0x3e, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    const auto data = static_cast<std::uint32_t>(bytes - 44);
    for (int i = 0; i < 4; ++i) {
        h[4 + i] = static_cast<unsigned char>((data + 36) >> (8 * i));
        h[40 + i] = static_cast<unsigned char>(data >> (8 * i));
    }
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(h), sizeof h);
        for (std::int16_t s : leading) {
            const char b[2] = {static_cast<char>(s & 0xff), static_cast<char>((s >> 8) & 0xff)};
            f.write(b, 2);
        }
        if (!f) return false;
    }
    return ::truncate(path.c_str(), static_cast<off_t>(bytes)) == 0;
}

// `v` as `bytes` little-endian bytes.
inline std::string LittleEndian(std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

// The bytes of an 8 kHz mono 16-bit WAV file with a 44-byte header and
// `dataBytes` bytes of samples (a quiet square wave).
inline std::string WavBytes(std::uint32_t dataBytes = 1600) {
    std::string b = "RIFF" + LittleEndian(36 + dataBytes, 4) + "WAVEfmt " + LittleEndian(16, 4);
    b += LittleEndian(1, 2);      // PCM
    b += LittleEndian(1, 2);      // mono
    b += LittleEndian(8000, 4);
    b += LittleEndian(16000, 4);  // bytes per second
    b += LittleEndian(2, 2);      // block align
    b += LittleEndian(16, 2);     // bits
    b += "data" + LittleEndian(dataBytes, 4);
    for (std::uint32_t i = 0; i < dataBytes; ++i) b += static_cast<char>(i % 32 < 16 ? 0x20 : 0xe0);
    return b;
}

// The file's bytes with the little-endian field at `at` set to `v`.
inline std::string WithField(std::string b, std::size_t at, std::uint32_t v, int bytes) {
    return b.replace(at, static_cast<std::size_t>(bytes), LittleEndian(v, bytes));
}

// WAV files that no player can read, each named by its fault.
struct BadWav {
    const char* fault;
    std::string bytes;
};
inline std::vector<BadWav> UnreadableWavs() {
    const std::string w = WavBytes();
    // Format fields: channels at 22, rate at 24, block align at 32, bits at 34.
    auto fmt = [&w](std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t align,
                    std::uint16_t bits) {
        return WithField(WithField(WithField(WithField(WithField(w, 20, format, 2), 22, channels, 2), 24, rate, 4), 32,
                                   align, 2),
                         34, bits, 2);
    };
    const std::string huge("\xf8\xff\xff\xff", 4);
    return {
        {"an empty file", ""},
        {"RIFF alone", w.substr(0, 4)},
        {"a header cut inside fmt", w.substr(0, 30)},
        {"a header cut before the data length", w.substr(0, 42)},
        {"0 channels", fmt(1, 0, 8000, 2, 16)},
        {"65535 channels", fmt(1, 65535, 8000, 0xfffe, 16)},
        {"9 channels", fmt(1, 9, 8000, 18, 16)},
        {"rate 0", fmt(1, 1, 0, 2, 16)},
        {"rate 999", fmt(1, 1, 999, 2, 16)},
        {"rate 1e9", fmt(1, 1, 1000000000, 2, 16)},
        {"0 bits", fmt(1, 1, 8000, 2, 0)},
        {"8 bits", fmt(1, 1, 8000, 1, 8)},
        {"24 bits", fmt(1, 1, 8000, 3, 24)},
        {"float samples", fmt(3, 1, 8000, 4, 32)},
        {"a block of 4 bytes for mono 16-bit", fmt(1, 1, 8000, 4, 16)},
        {"a data length past the end", WithField(w, 40, 1602, 4)},
        {"a data chunk of 0xFFFFFFF8 bytes", WithField(w, 40, 0xfffffff8u, 4)},
        {"a chunk of 0xFFFFFFF8 bytes before fmt", w.substr(0, 12) + "LIST" + huge + w.substr(12)},
        {"no data chunk", w.substr(0, 36)},
        {"no fmt chunk", w.substr(0, 12) + w.substr(36)},
        {"a fmt chunk of 14 bytes", w.substr(0, 16) + std::string("\x0e\0\0\0", 4) + w.substr(20, 14) + w.substr(36)},
        {"big-endian RIFX", "RIFX" + w.substr(4)},
    };
}

inline bool WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

// Resident memory of a process in KiB (0 when it cannot be read).
inline std::int64_t ResidentKiB(long pid = 0) {
    std::ifstream f(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return 0;
}

// A bound, in KiB, on the resident memory a process may add while it streams
// a file, from the `kib` a normal build stays under: a sanitizer build keeps
// up to 256 MiB of freed memory in quarantine on top (ASan's default), so
// there the bound only tells a file streamed from one held whole.
inline std::int64_t StreamingBoundKiB(std::int64_t kib) {
#if defined(VOSTREL_SANITIZE)
    return kib + 256 * 1024;
#else
    return kib;
#endif
}

// A FIFO at `path`. Whoever is still caught opening it for reading when the
// deadline passes is let go (a writer opens and closes it), and Tripped()
// tells that it happened.
class Fifo {
public:
    explicit Fifo(std::string path, std::chrono::seconds deadline = std::chrono::seconds(5)) : path_(std::move(path)) {
        made_ = ::mkfifo(path_.c_str(), 0600) == 0;
        watch_ = std::thread([this, deadline] {
            std::unique_lock<std::mutex> lock(mu_);
            if (cv_.wait_for(lock, deadline, [this] { return done_; })) return;
            tripped_ = true;
            int w = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
        });
    }
    ~Fifo() { Release(); }
    bool Made() const { return made_; }
    // Ends the watch; true when nobody had to be let go.
    bool Release() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        if (watch_.joinable()) watch_.join();
        return !tripped_;
    }

private:
    std::string path_;
    bool made_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false, tripped_ = false;
    std::thread watch_;
};

}  // namespace hostile
