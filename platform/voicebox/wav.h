// WAV files of the simulated box: reading what it plays and writing what it
// records (8 kHz mono 16-bit PCM, header kept valid while the file grows).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vbsim {

constexpr int kRate = 8000;

enum class WavError { None, NotFound, NotWav, Unsupported };

// Reads a PCM 16-bit WAV file of 8000 or 16000 Hz (mono or stereo) as 8 kHz
// mono samples. Anything else is refused with its reason.
WavError ReadWav8k(const std::string& path, std::vector<std::int16_t>& out);

// A WAV file being written. Every Append leaves a complete, valid file.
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
