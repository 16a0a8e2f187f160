// WAV files of the simulated box: reading what it plays and writing what it
// records (8 kHz mono 16-bit PCM, header kept valid while the file grows).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/wavfile/wav_file.h"

namespace vbsim {

constexpr int kRate = 8000;

enum class WavError { None, NotFound, NotWav, Unsupported };

// A PCM 16-bit WAV file of 8000 or 16000 Hz (mono or stereo) seen as 8 kHz
// mono samples, read from the file as they are asked for: a long file costs
// neither the time to read it nor its size in memory. Only regular files
// open; anything else is NotFound.
class WavStream {
public:
    WavError Open(const std::string& path);
    std::uint64_t Samples() const;
    // Up to `n` samples from sample `first` on; returns how many it gave.
    std::size_t Read(std::uint64_t first, std::int16_t* out, std::size_t n);

private:
    wavfile::Reader file_;
    bool halve_ = false;  // 16 kHz: the mean of each pair of frames
    std::vector<std::int16_t> pairs_;
};

// A WAV file being written. Every Append leaves a complete, valid file.
// A new file is the owner's alone (0600).
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool Open(const std::string& path);
    void Append(const std::int16_t* samples, std::size_t n);
    void Close();
    bool IsOpen() const { return f_ != nullptr; }
    std::uint32_t Samples() const { return dataBytes_ / 2; }

private:
    void writeHeader();
    std::FILE* f_ = nullptr;
    std::uint32_t dataBytes_ = 0;
};

}  // namespace vbsim
