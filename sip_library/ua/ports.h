// Bridge ports of files and tones: the WAV player, the WAV writer and the
// tone generator.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wavfile/wav_file.h"
#include "sip_library/ua/conf.h"
#include "sip_library/ua/status.h"

namespace ua {

struct WavData {
    unsigned rate = 8000;
    unsigned channels = 1;
    std::vector<std::int16_t> samples;  // mono
};
// Reads the whole of a 16-bit linear PCM WAV file (any rate, channels mixed
// down). Only regular files are read.
Status ReadWav(const std::string& path, WavData* out);

// Plays a WAV file into the bridge at the bridge's rate, reading the file a
// piece at a time as it plays: Create reads the header alone, so a long file
// costs neither a wait nor its size in memory, and what is not a regular
// file is refused as missing. At the end of the file the end-of-file handler
// runs after the tick (outside the bridge lock); it returns true to stop the
// player, false to go on (after a rewind, say). Without looping the player
// gives nothing once it has reached the end.
class WavPlayer : public Port {
public:
    static Status Create(const std::string& path, unsigned clockRate, bool loop, std::shared_ptr<WavPlayer>* out);
    void SetEofHandler(std::function<bool()> h);
    void Rewind();
    bool GetFrame(std::int16_t* out, unsigned samples) override;
    Conf* conf = nullptr;  // where the handler is deferred to

private:
    WavPlayer(std::string name) : Port(std::move(name)) {}
    // Makes samples k and (when the file has it) k + 1 readable in window_;
    // false when the file gives nothing at k.
    bool load(std::uint64_t k);
    std::int16_t sample(std::uint64_t k) const { return window_[static_cast<std::size_t>(k - windowAt_)]; }
    std::mutex mu_;
    wavfile::Reader file_;
    std::uint64_t total_ = 0;             // samples of the file
    std::vector<std::int16_t> window_;    // the samples from windowAt_ on
    std::uint64_t windowAt_ = 0;
    double pos_ = 0, step_ = 1;
    bool loop_ = false, stopped_ = false, eofPending_ = false;
    std::function<bool()> eof_;
};

// Writes what the bridge sends it as a WAV file: 16-bit linear PCM, one
// channel, at the bridge's rate. Each frame goes to the file as it comes
// (no buffer of its own), and the header's sizes are brought up to date
// after every kHeaderSeconds of audio and at Close, so the file is a valid
// WAV while it grows: a process killed mid-call loses at most the audio
// since the last update. The samples go first and the sizes after them, so
// the header never counts bytes the file does not hold.
//
// Every write is checked. The first that fails (a file-size limit, a full
// disk, an I/O error) ends the recording: the file is cut back to the whole
// frames written before it, its header says so, and nothing more is
// written; the fail handler runs once, after the tick. A new file is the
// owner's alone (0600): recordings are personal data.
class WavWriter : public Port {
public:
    static constexpr unsigned kHeaderSeconds = 1;
    static Status Create(const std::string& path, unsigned clockRate, std::shared_ptr<WavWriter>* out);
    ~WavWriter() override;
    void PutFrame(const std::int16_t* in, unsigned samples) override;
    bool RunsUnlinked() const override { return true; }  // silence while nothing is linked to it
    void LoseFrame(unsigned samples) override { PutFrame(nullptr, samples); }  // the call's time, as silence
    // Brings the header up to date and closes the file; the status of the
    // first write that failed (kSuccess when none did).
    Status Close();
    // Samples in the file (and, once its header is current, in its header).
    std::uint64_t SamplesWritten();
    // Runs once, for the first failed write, with its status: after the
    // tick when `conf` is set (outside the bridge lock), else at once
    // (outside the writer's own lock).
    void SetFailHandler(std::function<void(Status)> h);
    Conf* conf = nullptr;

private:
    WavWriter(std::string name) : Port(std::move(name)) {}
    // What reports a failure (to run once the lock is released); empty when
    // nothing failed or nobody listens.
    std::function<void()> report(int err);
    std::mutex mu_;
    wavfile::Writer file_;
    Status failed_ = kSuccess;
    std::function<void(Status)> onFail_;
};

struct Tone {
    double freq1 = 0, freq2 = 0;
    unsigned onMs = 0, offMs = 0;
    double volume = 0;  // peak of each frequency; 0: the default
};

// Plays dual-frequency tones with on and off times, looping, at a rate and
// frame of its own (the bridge converts them to its clock).
class ToneGen : public Port {
public:
    // One channel of 16-bit samples at 8000 to 48000 Hz; anything else is
    // refused (kENotSup), as is a frame of no samples (kEInval).
    static Status Create(const std::string& name, unsigned rate, unsigned channels, unsigned samplesPerFrame,
                         unsigned bitsPerSample, std::shared_ptr<ToneGen>* out);
    // Refused (kEInval): no tone, a tone without a frequency, a frequency at
    // or above half the rate, or no time on.
    Status Play(const std::vector<Tone>& tones, bool loop);
    void Rewind();
    bool GetFrame(std::int16_t* out, unsigned samples) override;

private:
    ToneGen(const std::string& name, unsigned rate, unsigned samplesPerFrame)
        : Port(name, PortFormat{rate, 1, samplesPerFrame}), rate_(rate) {}
    std::mutex mu_;
    unsigned rate_;
    std::vector<Tone> tones_;
    bool loop_ = true;
    std::uint64_t pos_ = 0;  // samples into the cycle
};

}  // namespace ua
