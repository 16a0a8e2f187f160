// Test helpers: version records and ELF images made by the tests themselves.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace vtest {

using Bytes = std::vector<std::uint8_t>;

// Appends the low n bytes of v, lowest first: 0x0102 with n = 2 adds 02 01.
inline void putLe(Bytes& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A VS_VERSIONINFO record as cmake/version_note.c.in lays it out.
struct Fixed {
    std::uint32_t fileMS = 0x00010000, fileLS = 0x00000029, prodMS = 0x00010000, prodLS = 0x00000029;
    std::uint32_t flags = 0, os = 0x00040004, type = 2, subtype = 0, signature = 0xFEEF04BDu;
};
// The parts add up to 6 bytes of head words, 32 of key, 2 of padding and 52 of fixed record, 92 in
// all. A test can pass another key or valueLength to spoil one field while the layout stays the
// same.
inline Bytes Record(const Fixed& f, const char* key = "VS_VERSION_INFO", std::uint16_t valueLength = 52) {
    Bytes b;
    putLe(b, 92, 2);
    putLe(b, valueLength, 2);
    putLe(b, 0, 2);
    // Each key character takes 16 bits. The 15 letters of the default key leave the last slot 0 as
    // terminator; a longer key is cut at 16.
    for (int i = 0; i < 16; ++i) putLe(b, static_cast<unsigned char>(i < static_cast<int>(std::strlen(key)) ? key[i] : 0), 2);
    // Pads from byte 38 to 40 so that the fixed record starts on a 4-byte boundary.
    putLe(b, 0, 2);
    // The positions in this array are the indices PatchFixed takes, so changing the order breaks
    // every patched word.
    const std::uint32_t words[13] = {f.signature, 0x00010000, f.fileMS, f.fileLS, f.prodMS, f.prodLS, 0x3F,
                                     f.flags,     f.os,       f.type,   f.subtype, 0, 0};
    for (auto w : words) putLe(b, w, 4);
    return b;
}

// One ELF note.
struct Note {
    // Stored without the terminating null, which MakeElf adds and counts.
    std::string name;
    std::uint32_t type;
    Bytes desc;
};

// A minimal ELF image holding the notes in a section of the given name
// (with section headers) and/or a PT_NOTE segment.
struct ElfSpec {
    bool is64 = true;
    bool big = false;
    // With both flags set, the section and the segment describe the same note bytes.
    bool sections = true;
    bool segment = false;
    std::string sectionName = ".note.vsversion";
    std::vector<Note> notes;
};

// The image is laid out as ELF header, optional program header, notes, name table, zero padding
// and optional section headers. All offsets are worked out before anything is written, because the
// ELF header at the front already needs them.
inline Bytes MakeElf(const ElfSpec& s) {
    Bytes out;
    auto put = [&](Bytes& b, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            // For big-endian output the highest byte goes first: with n = 4, i = 0 picks byte 3.
            int k = s.big ? n - 1 - i : i;
            b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
        }
    };
    // Addresses, offsets and sizes are 8 bytes wide in ELF64 and 4 in ELF32.
    auto word = [&](Bytes& b, std::uint64_t v) { put(b, v, s.is64 ? 8 : 4); };
    const std::uint64_t ehsize = s.is64 ? 64 : 52, phentsize = s.is64 ? 56 : 32, shentsize = s.is64 ? 64 : 40;

    Bytes notes;
    for (const auto& n : s.notes) {
        // The stored sizes leave out padding. "VSVER" counts as 6 with its null, yet the content
        // starts 8 bytes after the 12-byte note header.
        put(notes, n.name.size() + 1, 4);
        put(notes, n.desc.size(), 4);
        put(notes, n.type, 4);
        notes.insert(notes.end(), n.name.begin(), n.name.end());
        notes.push_back(0);
        while (notes.size() % 4) notes.push_back(0);
        notes.insert(notes.end(), n.desc.begin(), n.desc.end());
        while (notes.size() % 4) notes.push_back(0);
    }
    // The leading zero byte makes offset 0 the empty name, which the null section uses. The
    // default section name then sits at 1 and ".shstrtab" at 17.
    Bytes strtab{0};
    std::uint32_t noteName = static_cast<std::uint32_t>(strtab.size());
    strtab.insert(strtab.end(), s.sectionName.begin(), s.sectionName.end());
    strtab.push_back(0);
    std::uint32_t strName = static_cast<std::uint32_t>(strtab.size());
    for (char c : std::string(".shstrtab")) strtab.push_back(static_cast<std::uint8_t>(c));
    strtab.push_back(0);

    const std::uint64_t phoff = s.segment ? ehsize : 0;
    const std::uint64_t notesOff = ehsize + (s.segment ? phentsize : 0);
    const std::uint64_t strOff = notesOff + notes.size();
    // Rounded up to a multiple of 8 below. One default record gives 64 + 112 of notes + 27 of
    // names = 203, so the headers start at 208.
    std::uint64_t shoff = strOff + strtab.size();
    while (shoff % 8) ++shoff;

    // ELF header.
    Bytes h{0x7f, 'E', 'L', 'F', static_cast<std::uint8_t>(s.is64 ? 2 : 1), static_cast<std::uint8_t>(s.big ? 2 : 1), 1, 0};
    h.resize(16, 0);
    put(h, 3, 2);                       // e_type ET_DYN
    put(h, s.is64 ? 62 : 3, 2);         // e_machine
    put(h, 1, 4);                       // e_version
    word(h, 0);                         // e_entry
    word(h, phoff);                     // e_phoff
    word(h, s.sections ? shoff : 0);    // e_shoff
    put(h, 0, 4);                       // e_flags
    put(h, ehsize, 2);
    put(h, phentsize, 2);
    put(h, s.segment ? 1 : 0, 2);
    put(h, shentsize, 2);
    put(h, s.sections ? 3 : 0, 2);
    // Index of the section that holds the names; it must match the order of the section calls
    // below.
    put(h, s.sections ? 2 : 0, 2);
    out = h;
    if (s.segment) {
        Bytes p;
        put(p, 4, 4);  // PT_NOTE
        // ELF64 has p_flags as its second field, ELF32 as the last but one, so the two forms are
        // written separately.
        if (s.is64) {
            put(p, 4, 4);  // p_flags
            word(p, notesOff);
            word(p, 0);
            word(p, 0);
            word(p, notes.size());
            word(p, notes.size());
            word(p, 4);
        } else {
            put(p, notesOff, 4);
            put(p, 0, 4);
            put(p, 0, 4);
            put(p, notes.size(), 4);
            put(p, notes.size(), 4);
            put(p, 4, 4);
            put(p, 4, 4);
        }
        out.insert(out.end(), p.begin(), p.end());
    }
    out.insert(out.end(), notes.begin(), notes.end());
    out.insert(out.end(), strtab.begin(), strtab.end());
    // Fills the gap so that the section headers land exactly at the offset already stored in the
    // ELF header.
    out.resize(shoff, 0);
    if (s.sections) {
        auto section = [&](std::uint32_t name, std::uint32_t type, std::uint64_t off, std::uint64_t size, std::uint64_t align) {
            Bytes sh;
            put(sh, name, 4);
            put(sh, type, 4);
            word(sh, 0);  // flags
            word(sh, 0);  // addr
            word(sh, off);
            word(sh, size);
            put(sh, 0, 4);  // link
            put(sh, 0, 4);  // info
            word(sh, align);
            word(sh, 0);  // entsize
            out.insert(out.end(), sh.begin(), sh.end());
        };
        // ELF reserves entry 0 for an empty section.
        section(0, 0, 0, 0, 0);
        // Type 7 is a note section, type 3 below a string table.
        section(noteName, 7, notesOff, notes.size(), 4);
        section(strName, 3, strOff, strtab.size(), 1);
    }
    return out;
}

inline Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, not an error.
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline void WriteFile(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Offset of the fixed record's signature in a file image (the first one), or npos.
inline std::size_t FindSignature(const Bytes& b) {
    const std::uint8_t sig[4] = {0xBD, 0x04, 0xEF, 0xFE};
    // Adding 4 on the left avoids the unsigned wrap that size() - 4 would have on fewer than four
    // bytes.
    for (std::size_t i = 0; i + 4 <= b.size(); ++i)
        if (std::memcmp(&b[i], sig, 4) == 0) return i;
    return std::string::npos;
}
// Overwrites the 32-bit word at index w (0 = signature) of the fixed record.
inline void PatchFixed(Bytes& b, std::size_t sigAt, int w, std::uint32_t v) {
    // Word w starts 4 * w bytes after the signature, so word 3 is at offset 12. The bytes are
    // written lowest first, as Record does.
    for (int i = 0; i < 4; ++i) b[sigAt + 4 * static_cast<std::size_t>(w) + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace vtest
