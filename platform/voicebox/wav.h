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

// A recording of the box: a WAV file whose header is current after every
// piece of audio, every write checked (wavfile::Writer); the first write
// that fails ends the file whole and is reported once.
class WavRecorder {
public:
    bool Open(const std::string& path) { return file_.Create(path, kRate, 0); }
    // False for the Append (or Close) whose write failed; the file then
    // holds what came before it.
    bool Append(const std::int16_t* samples, std::size_t n) { return file_.Append(samples, n) == 0; }
    bool Close() { return file_.Close() == 0; }
    std::uint64_t Samples() const { return file_.Samples(); }
    int Failed() const { return file_.Failed(); }

private:
    wavfile::Writer file_;
};

}  // namespace vbsim
