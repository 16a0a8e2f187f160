/*
 * Writes 16-bit mono WAV files and reads 16-bit PCM ones back as mono, through descriptors checked
 * to be regular files. A Writer puts samples behind a fixed header and rewrites that header later
 * from its sample count, so the count moves only after the data is written. A Reader walks the
 * chunks once in Open, keeps where the samples lie, and ReadMono then fetches and mixes pieces on
 * request. Both use positioned reads and writes, so no call depends on a file position.
 */
#include "platform/wavfile/wav_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace wavfile {
namespace {

// Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would not
// fit a signed int.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Reads exactly `n` bytes at `at`; false at the end of the file or on error.
bool readAt(int fd, std::uint64_t at, void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        // A return of 0 is the end of the file, so a partly filled buffer counts as a failure.
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// The descriptor in blocking mode again, once it is known to be a regular
// file (where the flag never mattered).
void clearNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// A header walk stops after this many chunks: a file of empty chunks
// cannot keep the caller reading.
constexpr int kMaxChunks = 64;
// Bytes read from the file in one piece.
constexpr std::size_t kReadBytes = 16384;

}  // namespace

int OpenRegular(const std::string& path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one. The type is checked on the open descriptor, so the check
    // and the later reads concern the same file.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after close, which may change errno itself.
        errno = ENOENT;
        return -1;
    }
    clearNonBlocking(fd);
    return fd;
}

std::FILE* CreatePrivate(const std::string& path) {
    // O_TRUNC is left out on purpose: nothing is cut before the descriptor is known to be a
    // regular file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    clearNonBlocking(fd);
    // fdopen does not truncate, even with "w+b", so old contents have to go here.
    std::FILE* f = ::ftruncate(fd, 0) == 0 ? ::fdopen(fd, "w+b") : nullptr;
    if (!f) {
        int e = errno;
        ::close(fd);
        errno = e;
    }
    return f;
}

namespace {
// The largest data chunk a WAV header can count.
constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFD3u;

// Writes all of `n` bytes at `at`; false with errno set when a write fails
// (a short write is continued, so the error is the one that stopped it).
bool WriteAt(int fd, const void* data, std::size_t n, std::uint64_t at) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(at + done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        // Without this a write that makes no progress would loop for ever; errno is not set in
        // that case, so it gets a value.
        if (w == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}
}  // namespace

// The result of Close is lost here; a caller that wants the last error calls Close itself.
Writer::~Writer() { Close(); }

bool Writer::Create(const std::string& path, unsigned rate, std::uint64_t headerEvery) {
    Close();
    f_ = CreatePrivate(path);
    if (!f_) return false;
    // Data goes straight to the descriptor, past the stream's buffer; the stream serves to own and
    // close it.
    fd_ = ::fileno(f_);
    rate_ = rate;
    headerEvery_ = headerEvery;
    samples_ = headerSamples_ = 0;
    failed_ = 0;
    if (writeHeader()) return true;
    // Saved before fclose can overwrite it.
    const int e = errno ? errno : EIO;
    std::fclose(f_);
    f_ = nullptr;
    fd_ = -1;
    errno = e;
    return false;
}

// Rewrites all 44 bytes at offset 0. headerSamples_ follows only on success, so a failed update
// still shows as out of date.
bool Writer::writeHeader() {
    unsigned char h[kHeaderBytes];
    MonoHeader(h, rate_, static_cast<std::uint32_t>(samples_ * 2));
    if (!WriteAt(fd_, h, sizeof h, 0)) return false;
    headerSamples_ = samples_;
    return true;
}

int Writer::fail(int err) {
    failed_ = err ? err : EIO;
    // What a failed write left of an Append goes; the header counts the rest.
    if (::ftruncate(fd_, static_cast<off_t>(kHeaderBytes + samples_ * 2)) != 0) {
        // the piece stays behind the data the header counts
    }
    // The result is ignored: the caller gets the first error, not one met while tidying up.
    writeHeader();
    return failed_;
}

int Writer::Append(const std::int16_t* samples, std::size_t n) {
    if (fd_ < 0 || failed_ || n == 0) return 0;
    // The limit plus the 44 header bytes is 0xFFFFFFFF, so the sizes in the header fit 32 bits. It
    // is tested before any byte of this piece is written.
    if ((samples_ + n) * 2 > kMaxDataBytes) return fail(EFBIG);
    // The zero fill is what makes null samples silence.
    bytes_.assign(n * 2, 0);
    if (samples)
        for (std::size_t i = 0; i < n; ++i) put16(&bytes_[i * 2], static_cast<std::uint16_t>(samples[i]));
    // samples_ still has its old value here, so on failure fail() cuts off exactly this piece.
    if (!WriteAt(fd_, bytes_.data(), bytes_.size(), kHeaderBytes + samples_ * 2)) return fail(errno);
    samples_ += n;
    // With headerEvery 1000 and Appends of 400, the header is rewritten at 1200 samples and next
    // at 2400. With 0 the test holds after each Append.
    if (samples_ - headerSamples_ >= headerEvery_ && !writeHeader()) return fail(errno);
    return 0;
}

int Writer::Close() {
    if (fd_ < 0) return 0;
    int err = 0;
    // After an earlier failure fail() has already dealt with the header, so it is not tried again.
    // samples_ and failed_ keep their values after closing.
    if (!failed_ && headerSamples_ != samples_ && !writeHeader()) err = fail(errno);
    std::fclose(f_);
    f_ = nullptr;
    fd_ = -1;
    return err;
}

void MonoHeader(unsigned char h[kHeaderBytes], unsigned rate, std::uint32_t dataBytes) {
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own 8 leading bytes: 200 data bytes give 236 in a file of 244.
    put32(h + 4, 36 + dataBytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);         // PCM
    put16(h + 22, 1);         // mono
    put32(h + 24, rate);
    put32(h + 28, rate * 2);  // bytes per second
    put16(h + 32, 2);         // block align
    put16(h + 34, 16);        // bits
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, dataBytes);
}

// ---- reader ----------------------------------------------------------------------------

Error Check(const std::string& path) {
    // The reader's destructor closes the file on return.
    Reader r;
    return r.Open(path);
}

// The Unsupported text spells these limits out, so changing a constant stops the build until the
// text is changed too.
static_assert(kMaxChannels == 8 && kMinRate == 1000 && kMaxRate == 384000, "Describe names them");

const char* Describe(Error e) {
    switch (e) {
    case Error::None: break;
    case Error::NotFound: return "no such regular file";
    case Error::NotWav: return "not a whole WAV file";
    case Error::Unsupported: return "not 16-bit PCM of 1 to 8 channels at 1000 to 384000 Hz";
    }
    return "a WAV file the players read";
}

Reader::~Reader() { close(); }

// Zeroed fields make a closed reader report no frames, and ReadMono then returns 0.
void Reader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    rate_ = channels_ = 0;
    dataAt_ = frames_ = 0;
}

// Results stay in locals until every check has passed, so a failed Open leaves the reader closed,
// with nothing of the previous file.
Error Reader::Open(const std::string& path) {
    close();
    int fd = OpenRegular(path);
    if (fd < 0) return Error::NotFound;
    struct stat st {};
    unsigned char riff[12];
    if (::fstat(fd, &st) != 0 || !readAt(fd, 0, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        ::close(fd);
        return Error::NotWav;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint16_t format = 0, channels = 0, blockAlign = 0, bits = 0;
    std::uint32_t rate = 0;
    bool haveFmt = false, haveData = false;
    std::uint64_t at = 12, dataAt = 0, dataLen = 0;
    // Offsets are 64-bit, so adding 32-bit chunk lengths cannot wrap.
    for (int i = 0; i < kMaxChunks && at + 8 <= size; ++i) {
        unsigned char c[8];
        if (!readAt(fd, at, c, sizeof c)) break;
        std::uint64_t len = le32(c + 4), body = at + 8;
        if (std::memcmp(c, "fmt ", 4) == 0) {
            unsigned char f[16];
            // A longer "fmt " chunk is accepted; only its first 16 bytes are used.
            if (len < 16 || !readAt(fd, body, f, sizeof f)) break;
            format = le16(f);
            channels = le16(f + 2);
            rate = le32(f + 4);
            blockAlign = le16(f + 12);
            bits = le16(f + 14);
            haveFmt = true;
        } else if (std::memcmp(c, "data", 4) == 0) {
            if (body + len > size) break;  // cut short: damaged
            dataAt = body;
            dataLen = len;
            haveData = true;
            // The walk ends at the first "data" chunk, so "fmt " has to come before it.
            break;
        }
        // Chunks are padded to an even length: one at 36 with 5 bytes has its body at 44 and the
        // next chunk at 50.
        at = body + len + (len & 1);
    }
    if (!haveFmt || !haveData) {
        ::close(fd);
        return Error::NotWav;
    }
    // ReadMono works out the frame size from the channel count alone, so the block size must agree
    // with it. Refusing 0 channels also keeps the division below valid.
    if (format != 1 || bits != 16 || channels == 0 || channels > kMaxChannels || blockAlign != 2u * channels ||
        rate < kMinRate || rate > kMaxRate) {
        ::close(fd);
        return Error::Unsupported;
    }
    fd_ = fd;
    rate_ = rate;
    channels_ = channels;
    dataAt_ = dataAt;
    // A partial last frame is dropped: 10 bytes of stereo make 2 frames.
    frames_ = dataLen / (2u * channels);
    return Error::None;
}

std::size_t Reader::ReadMono(std::uint64_t first, std::int16_t* out, std::size_t n) {
    if (fd_ < 0 || first >= frames_) return 0;
    // Keeps reads inside the data chunk, away from any chunks behind it.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, frames_ - first));
    const std::size_t frameBytes = 2u * channels_;
    // Pieces hold whole frames: 6 channels take 12 bytes a frame, giving 1365 frames or 16380
    // bytes.
    const std::size_t pieceFrames = std::max<std::size_t>(1, kReadBytes / frameBytes);
    std::vector<unsigned char> buf(std::min(n, pieceFrames) * frameBytes);
    std::size_t done = 0;
    while (done < n) {
        std::size_t want = std::min(n - done, pieceFrames);
        std::uint64_t at = dataAt_ + (first + done) * frameBytes;
        ssize_t r;
        do {
            r = ::pread(fd_, buf.data(), want * frameBytes, static_cast<off_t>(at));
        } while (r < 0 && errno == EINTR);
        if (r <= 0) break;
        // A short read may end inside a frame; only the whole frames count, and the test below
        // then ends the call.
        std::size_t frames = static_cast<std::size_t>(r) / frameBytes;
        for (std::size_t i = 0; i < frames; ++i) {
            int sum = 0;
            for (unsigned ch = 0; ch < channels_; ++ch)
                sum += static_cast<std::int16_t>(le16(&buf[i * frameBytes + ch * 2u]));
            // The cast to int keeps the division signed; an unsigned divisor would turn a negative
            // sum into a huge value. It rounds toward zero, so -3 and 0 give -1, and a mean of
            // 16-bit samples fits 16 bits.
            out[done + i] = static_cast<std::int16_t>(sum / static_cast<int>(channels_));
        }
        done += frames;
        if (frames < want) break;
    }
    return done;
}

}  // namespace wavfile
