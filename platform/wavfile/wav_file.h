// WAV files as the players and recorders of the system use them: opened only
// when they are regular files (a FIFO or a device named like a WAV file never
// makes the caller wait), read a piece at a time instead of whole, and
// created for the owner alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace wavfile {

// Opens `path` read-only when it names a regular file (symbolic links
// followed). Anything else fails with ENOENT, as a missing file does; the
// open itself never blocks. Returns the descriptor or -1 with errno set.
int OpenRegular(const std::string& path);

// Creates `path` (mode 0600 when it is new; an existing file keeps its mode)
// or truncates it, for reading and writing. Refuses anything but a regular
// file without blocking. Returns a stream or nullptr with errno set.
std::FILE* CreatePrivate(const std::string& path);

// The 44-byte header of a 16-bit linear PCM mono file of `dataBytes` bytes.
constexpr std::size_t kHeaderBytes = 44;
void MonoHeader(unsigned char out[kHeaderBytes], unsigned rate, std::uint32_t dataBytes);

// A 16-bit linear PCM mono WAV file being written, every write checked.
// The samples go first and the sizes after them, so the header never counts
// bytes the file does not hold; the sizes are brought up to date after
// every `headerEvery` samples (0: after every Append) and at Close. The
// first write that fails (a file-size limit, a full disk, an I/O error)
// ends the file: it is cut back to the samples of the whole Appends before
// it, its header says so, and nothing more is written.
class Writer {
public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Creates `path` as CreatePrivate does and writes the header; false
    // with errno set.
    bool Create(const std::string& path, unsigned rate, std::uint64_t headerEvery);
    // Appends `n` samples (null: silence). Returns the errno of the failure
    // that ended the file in this call, else 0 (also once it has ended).
    int Append(const std::int16_t* samples, std::size_t n);
    // Brings the header up to date and closes the file; the errno of a
    // failure in this call, else 0.
    int Close();
    bool IsOpen() const { return fd_ >= 0; }
    std::uint64_t Samples() const { return samples_; }
    // The errno of the write that ended the file; 0 while none has failed.
    int Failed() const { return failed_; }

private:
    bool writeHeader();
    int fail(int err);
    std::FILE* f_ = nullptr;
    int fd_ = -1;
    unsigned rate_ = 0;
    std::uint64_t headerEvery_ = 0, samples_ = 0, headerSamples_ = 0;
    int failed_ = 0;
    std::vector<unsigned char> bytes_;
};

enum class Error { None, NotFound, NotWav, Unsupported };

// What the players take: 16-bit linear PCM of 1 to kMaxChannels channels
// (each frame the channels' samples side by side) at kMinRate to kMaxRate.
constexpr unsigned kMaxChannels = 8;
constexpr unsigned kMinRate = 1000;
constexpr unsigned kMaxRate = 384000;

// Whether a player can read the file at `path`: opens it as Reader::Open
// does and closes it again.
Error Check(const std::string& path);
// A short text of what a result says of a file, for a trace line.
const char* Describe(Error e);

// A 16-bit linear PCM WAV file opened for reading. Only the header is read
// at Open; samples are read where and when they are asked for.
class Reader {
public:
    Reader() = default;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // NotFound also covers what is not a regular file (errno tells why);
    // NotWav a file without RIFF/WAVE, a whole "fmt " chunk and a "data"
    // chunk, or whose data chunk claims more bytes than the file holds (the
    // writers here write the samples before the sizes, so a file they are
    // still writing never does); Unsupported another encoding than the
    // players take (above), or a block size that does not fit it.
    Error Open(const std::string& path);
    unsigned Rate() const { return rate_; }
    unsigned Channels() const { return channels_; }
    // Frames of the data chunk, as far as the file holds them.
    std::uint64_t Frames() const { return frames_; }
    // Up to `n` frames from frame `first` on, the channels mixed to one;
    // returns how many it gave (fewer at the end or on a read error).
    std::size_t ReadMono(std::uint64_t first, std::int16_t* out, std::size_t n);

private:
    void close();
    int fd_ = -1;
    unsigned rate_ = 0, channels_ = 0;
    std::uint64_t dataAt_ = 0, frames_ = 0;
};

}  // namespace wavfile
