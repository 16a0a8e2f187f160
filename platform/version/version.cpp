/*
 * Finds the version record stored as a note in an ELF file or image and decodes its fixed part.
 * ReadVersionRecord and FindVersionNote each wrap their source in a bounds-checked ReadAt and pass
 * it to findNote, which reads the headers, tries named sections first and note segments second,
 * and lets notesIn walk the notes of each candidate area. Failures along this path give an empty
 * vector, so callers can't tell an unreadable file from one without a record. Nothing is cached:
 * each call that takes a path opens and parses the file again. VerQueryRoot works on the record
 * bytes alone.
 */
#include "platform/version/version.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {
namespace {

// Limits that keep a damaged or hostile file from making us read much.
constexpr std::uint64_t kMaxNoteArea = 1u << 20;       // one note section / segment
// Above this count the section table is skipped, not the whole file; the note segments are still
// tried.
constexpr std::uint32_t kMaxSections = 1u << 16;
constexpr std::uint32_t kMaxSegments = 1u << 12;
constexpr std::uint64_t kMaxSectionNames = 1u << 20;

// Reads len bytes at off; false when the source is shorter.
using ReadAt = std::function<bool(std::uint64_t off, void* buf, std::size_t len)>;

// Decodes header fields in the class and byte order of the file, which may differ from the host's.
// findNote sets both flags from the identification bytes before it reads the first field.
struct Elf {
    ReadAt read;
    bool is64 = false;
    bool big = false;

    // Builds the value from its most significant byte down, so only the index depends on the byte
    // order. The little-endian bytes 34 12 are visited as 12, then 34, and give 0x1234.
    std::uint64_t num(const std::uint8_t* p, int bytes) const {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            int k = big ? i : bytes - 1 - i;
            v = (v << 8) | p[k];
        }
        return v;
    }
    // Reads at most 8 bytes, the size of the local buffer. On failure *v keeps its old value, so
    // callers must check the result or preset a default.
    bool field(std::uint64_t off, int bytes, std::uint64_t* v) const {
        std::uint8_t b[8];
        if (!read(off, b, static_cast<std::size_t>(bytes))) return false;
        *v = num(b, bytes);
        return true;
    }
    int word() const { return is64 ? 8 : 4; }
};

// Rounds v up to a multiple of a, which must not be 0: alignUp(6, 4) is 9 / 4 * 4 = 8.
std::uint64_t alignUp(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

// Walks the notes of one area and returns the descriptor of our version note.
std::vector<std::uint8_t> notesIn(const Elf& e, std::uint64_t off, std::uint64_t size, std::uint64_t align) {
    // The size comes from the file, so it is checked before the buffer is allocated.
    if (size == 0 || size > kMaxNoteArea) return {};
    std::vector<std::uint8_t> area(static_cast<std::size_t>(size));
    if (!e.read(off, area.data(), area.size())) return {};
    const std::uint64_t a = align == 8 ? 8 : 4;
    std::uint64_t pos = 0;
    // A note starts with three 4-byte words, so fewer than 12 remaining bytes can't hold another
    // one.
    while (pos + 12 <= size) {
        std::uint64_t namesz = e.num(&area[pos], 4);
        std::uint64_t descsz = e.num(&area[pos + 4], 4);
        std::uint64_t type = e.num(&area[pos + 8], 4);
        std::uint64_t nameOff = pos + 12;
        // With 4-byte alignment, a note at 0 whose name takes 6 bytes has its name at 12 and its
        // descriptor at 12 + 8 = 20. A 92-byte descriptor then puts the next note at 112.
        std::uint64_t descOff = nameOff + alignUp(namesz, a);
        std::uint64_t next = descOff + alignUp(descsz, a);
        // Testing descOff first keeps size - descOff from wrapping below zero. It also proves that
        // the whole name lies inside the area, which the scan below depends on.
        if (descOff > size || descsz > size - descOff) return {};
        // The name is compared up to its first NUL, as the note's writer pads it.
        std::size_t nlen = 0;
        while (nlen < namesz && area[nameOff + nlen] != 0) ++nlen;
        if (type == kVersionNoteType && nlen == std::strlen(kVersionNoteName) &&
            std::memcmp(&area[nameOff], kVersionNoteName, nlen) == 0) {
            return std::vector<std::uint8_t>(area.begin() + static_cast<std::ptrdiff_t>(descOff),
                                             area.begin() + static_cast<std::ptrdiff_t>(descOff + descsz));
        }
        if (next <= pos) return {};
        pos = next;
    }
    return {};
}

// Locates the record through whichever table leads to it. A section table that is absent, too
// large or without a usable note is no error; control then falls through to the program headers.
std::vector<std::uint8_t> findNote(const ReadAt& read) {
    std::uint8_t ident[16];
    if (!read(0, ident, sizeof ident)) return {};
    if (ident[0] != 0x7f || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F') return {};
    Elf e{read};
    if (ident[4] == 1) e.is64 = false;
    else if (ident[4] == 2) e.is64 = true;
    else return {};
    if (ident[5] == 1) e.big = false;
    else if (ident[5] == 2) e.big = true;
    else return {};
    // Addresses, offsets and sizes in the headers are this many bytes wide: 8 in a 64-bit file, 4
    // in a 32-bit one.
    const int w = e.word();

    std::uint64_t phoff = 0, shoff = 0, phentsize = 0, phnum = 0, shentsize = 0, shnum = 0, shstrndx = 0;
    bool ok = e.is64 ? (e.field(0x20, 8, &phoff) && e.field(0x28, 8, &shoff) && e.field(0x36, 2, &phentsize) &&
                        e.field(0x38, 2, &phnum) && e.field(0x3A, 2, &shentsize) && e.field(0x3C, 2, &shnum) &&
                        e.field(0x3E, 2, &shstrndx))
                     : (e.field(0x1C, 4, &phoff) && e.field(0x20, 4, &shoff) && e.field(0x2A, 2, &phentsize) &&
                        e.field(0x2C, 2, &phnum) && e.field(0x2E, 2, &shentsize) && e.field(0x30, 2, &shnum) &&
                        e.field(0x32, 2, &shstrndx));
    if (!ok) return {};

    // Section headers: the named note section.
    const std::uint64_t shMin = e.is64 ? 64 : 40;
    // Positions of the offset, size and link fields inside one section header; the two classes lay
    // them out differently.
    const std::uint64_t offOff = e.is64 ? 0x18 : 0x10, sizeOff = e.is64 ? 0x20 : 0x14, linkOff = e.is64 ? 0x28 : 0x18;
    const std::uint64_t alignOff = e.is64 ? 0x30 : 0x20;
    // Entries may be larger than the minimum, because the loop steps by the file's own entry size
    // and reads only the known fields.
    if (shoff != 0 && shentsize >= shMin) {
        // Extended numbering keeps the real counts in section 0.
        if (shnum == 0) {
            std::uint64_t n = 0;
            if (e.field(shoff + sizeOff, w, &n)) shnum = n;
        }
        if (shstrndx == 0xFFFF) {
            std::uint64_t l = 0;
            if (e.field(shoff + linkOff, 4, &l)) shstrndx = l;
        }
        if (shnum > 0 && shnum <= kMaxSections && shstrndx < shnum) {
            std::uint64_t strOff = 0, strSize = 0;
            std::uint64_t strHdr = shoff + shstrndx * shentsize;
            if (e.field(strHdr + offOff, w, &strOff) && e.field(strHdr + sizeOff, w, &strSize) &&
                strSize > 0 && strSize <= kMaxSectionNames) {
                // The extra zero byte ends the last name even if the table lacks its NUL, so
                // strcmp can't run past the buffer.
                std::vector<char> names(static_cast<std::size_t>(strSize) + 1, 0);
                if (read(strOff, names.data(), static_cast<std::size_t>(strSize))) {
                    for (std::uint64_t i = 0; i < shnum; ++i) {
                        std::uint64_t hdr = shoff + i * shentsize;
                        std::uint64_t nameIdx = 0, off = 0, size = 0, align = 0;
                        // A bad entry is passed over by itself; later sections may still hold the
                        // note.
                        if (!e.field(hdr, 4, &nameIdx) || nameIdx >= strSize) continue;
                        if (std::strcmp(&names[nameIdx], kVersionNoteSection) != 0) continue;
                        if (!e.field(hdr + offOff, w, &off) || !e.field(hdr + sizeOff, w, &size) ||
                            !e.field(hdr + alignOff, w, &align))
                            continue;
                        auto d = notesIn(e, off, size, align);
                        // An empty descriptor counts as not found, and the search goes on.
                        if (!d.empty()) return d;
                    }
                }
            }
        }
    }

    // No section headers (stripped to the bone): the note segments.
    const std::uint64_t phMin = e.is64 ? 56 : 32;
    if (phoff != 0 && phentsize >= phMin && phnum > 0 && phnum <= kMaxSegments) {
        // In 64-bit program headers the flags follow the type, which moves the offset field to 8
        // instead of 4.
        const std::uint64_t pOff = e.is64 ? 8 : 4, pFilesz = e.is64 ? 0x20 : 0x10, pAlign = e.is64 ? 0x30 : 0x1C;
        for (std::uint64_t i = 0; i < phnum; ++i) {
            std::uint64_t hdr = phoff + i * phentsize;
            std::uint64_t type = 0, off = 0, size = 0, align = 0;
            if (!e.field(hdr, 4, &type) || type != 4 /* PT_NOTE */) continue;
            if (!e.field(hdr + pOff, w, &off) || !e.field(hdr + pFilesz, w, &size) || !e.field(hdr + pAlign, w, &align))
                continue;
            auto d = notesIn(e, off, size, align);
            if (!d.empty()) return d;
        }
    }
    return {};
}

// Assembles the value byte by byte, so p needs no alignment and the host's byte order doesn't
// matter.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

// Owns one descriptor and closes it on every return path. Copying is disabled because two owners
// would close the same number twice.
class Fd {
public:
    explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::vector<std::uint8_t> ReadVersionRecord(const std::string& path) {
    Fd fd(path);
    if (fd.get() < 0) return {};
    struct stat st {};
    // Only regular files pass, since the bounds checks below rely on st_size being the real
    // length.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
    ReadAt read = [&](std::uint64_t off, void* buf, std::size_t len) {
        // The order of the tests matters: once off is within the file, fileSize - off can't wrap,
        // and no sum of off and len is needed.
        if (off > fileSize || len > fileSize - off) return false;
        auto* p = static_cast<char*>(buf);
        while (len > 0) {
            // pread may deliver less than asked, so the loop advances until len is used up. An
            // early end of file counts as failure.
            ssize_t n = ::pread(fd.get(), p, len, static_cast<off_t>(off));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            off += static_cast<std::uint64_t>(n);
            len -= static_cast<std::size_t>(n);
        }
        return true;
    };
    return findNote(read);
}

// The image stays the caller's and must remain valid during the call; the result is a copy of the
// descriptor.
std::vector<std::uint8_t> FindVersionNote(const std::uint8_t* image, std::size_t size) {
    ReadAt read = [&](std::uint64_t off, void* buf, std::size_t len) {
        if (off > size || len > size - off) return false;
        std::memcpy(buf, image + off, len);
        return true;
    };
    return findNote(read);
}

std::uint32_t GetFileVersionInfoSize(const std::string& path) {
    auto rec = ReadVersionRecord(path);
    // The cast loses nothing, as a record can't exceed the 1 MiB limit on its note area.
    return static_cast<std::uint32_t>(rec.size());
}

bool GetFileVersionInfo(const std::string& path, std::uint32_t size, void* data) {
    if (data == nullptr || size == 0) return false;
    auto rec = ReadVersionRecord(path);
    if (rec.empty()) return false;
    // Clearing first leaves zeros behind a record shorter than the buffer.
    std::memset(data, 0, size);
    std::memcpy(data, rec.data(), rec.size() < size ? rec.size() : size);
    // A buffer that is too small still receives the first size bytes, although the result is
    // false.
    return rec.size() <= size;
}

bool VerQueryRoot(const void* block, std::uint32_t size, VsFixedFileInfo* out) {
    if (block == nullptr || out == nullptr) return false;
    const auto* p = static_cast<const std::uint8_t*>(block);
    if (size < 6) return false;
    std::uint32_t length = le16(p), valueLength = le16(p + 2);
    // From here on the block's own length is the bound, and it may be smaller than the buffer.
    if (length < 6 || length > size) return false;
    // The key "VS_VERSION_INFO" in UTF-16, NUL-terminated, then padding to 32 bits.
    static const char kKey[] = "VS_VERSION_INFO";
    std::uint32_t pos = 6;
    // Runs through the terminating NUL as well, 16 characters in all, so a longer key with the
    // same beginning doesn't match.
    for (std::size_t i = 0; i <= sizeof kKey - 1; ++i, pos += 2) {
        if (pos + 2 > length) return false;
        if (le16(p + pos) != static_cast<std::uint16_t>(static_cast<unsigned char>(kKey[i]))) return false;
    }
    // The key ends at 6 + 32 = 38, which rounds up to 40. With the 52 bytes of fixed data, a valid
    // block has at least 92 bytes.
    pos = static_cast<std::uint32_t>(alignUp(pos, 4));
    if (valueLength < kVsFixedFileInfoSize || pos + kVsFixedFileInfoSize > length) return false;
    const std::uint8_t* v = p + pos;
    VsFixedFileInfo f;
    std::uint32_t* words[] = {&f.signature,     &f.strucVersion, &f.fileVersionMS,    &f.fileVersionLS, &f.productVersionMS,
                              &f.productVersionLS, &f.fileFlagsMask, &f.fileFlags, &f.fileOS,        &f.fileType,
                              &f.fileSubtype,   &f.fileDateMS,   &f.fileDateLS};
    // The pointers in words follow the order of the record, so word i lies at byte 4 * i. Decoding
    // goes to a local copy, which leaves *out untouched if the signature is wrong.
    for (std::size_t i = 0; i < 13; ++i) *words[i] = le32(v + 4 * i);
    if (f.signature != kVsFixedSignature) return false;
    *out = f;
    return true;
}

std::optional<VsFixedFileInfo> ReadFixedFileInfo(const std::string& path) {
    auto rec = ReadVersionRecord(path);
    VsFixedFileInfo f;
    if (rec.empty() || !VerQueryRoot(rec.data(), static_cast<std::uint32_t>(rec.size()), &f)) return std::nullopt;
    return f;
}

}  // namespace plat
