// Files that a careless opener stalls on, for the tests of the players: a
// sparse WAV file of any size, a FIFO whose blocked opener is let go at a
// deadline, and the resident memory of a process.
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

// Resident memory of a process in KiB (0 when it cannot be read).
inline std::int64_t ResidentKiB(long pid = 0) {
    std::ifstream f(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return 0;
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
