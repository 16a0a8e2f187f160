/*
 * Checks the version reader on whole files and on bytes in memory. Files go through
 * GetFileVersionInfoSize, GetFileVersionInfo and VerQueryRoot in that order, with a buffer the
 * caller owns, or through ReadFixedFileInfo in one step. Memory images from vtest::MakeElf go to
 * FindVersionNote, whose result VerQueryRoot can then decode. The record sits in an ELF note named
 * VSVER of type 0x5653, reached through a section or a note segment. Bad input must give 0, false
 * or an empty result.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "platform/version/version.h"
#include "tests/version/version_record.h"

using namespace plat;
using vtest::Bytes;

namespace {

// A unique folder that the destructor removes with its content, also when a failed ASSERT leaves
// the test early.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/version_reader_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

struct FixtureCase {
    const char* path;
    std::uint32_t ms, ls, type;
};

TEST(VersionReader, ReadsTheRecordsTheBuildWrites) {
    const FixtureCase cases[] = {
        {VFIX_1_0_0_40, 0x00010000, 0x00000028, 2},
        {VFIX_1_0_0_41, 0x00010000, 0x00000029, 2},
        {VFIX_1_0_1_0, 0x00010000, 0x00010000, 2},
        {VFIX_65535_65535_65535_65535, 0xFFFFFFFF, 0xFFFFFFFF, 2},
        {VFIX_2_7, 0x00020007, 0x00000000, 2},  // missing parts are 0
        {VFIX_APP, 0x00030001, 0x00040001, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The system's three steps: size, read, query the root block.
        std::uint32_t size = GetFileVersionInfoSize(c.path);
        // 92 is a 40-byte head (three 16-bit words, the key, padding) plus the 52-byte fixed
        // record. The buffer below takes its size from this value, so the test stops if it is
        // wrong.
        ASSERT_EQ(size, 92u);
        Bytes buf(size);
        ASSERT_TRUE(GetFileVersionInfo(c.path, size, buf.data()));
        VsFixedFileInfo f;
        ASSERT_TRUE(VerQueryRoot(buf.data(), size, &f));
        EXPECT_EQ(f.signature, kVsFixedSignature);
        EXPECT_EQ(f.fileVersionMS, c.ms);
        EXPECT_EQ(f.fileVersionLS, c.ls);
        EXPECT_EQ(f.productVersionMS, c.ms);
        EXPECT_EQ(f.productVersionLS, c.ls);
        EXPECT_EQ(f.fileOS, 0x00040004u);
        EXPECT_EQ(f.fileType, c.type);
        EXPECT_EQ(f.fileFlags, 0u);
        // The same through the one-step form.
        auto g = ReadFixedFileInfo(c.path);
        ASSERT_TRUE(g.has_value());
        EXPECT_EQ(g->fileVersionLS, c.ls);
    }
}

TEST(VersionReader, FilesWithoutARecordGiveSizeZero) {
    TempDir d;
    vtest::WriteFile(d.file("text.dll"), Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    vtest::WriteFile(d.file("empty.dll"), Bytes{});
    Bytes whole = vtest::ReadFile(VFIX_1_0_0_41);
    // Makes sure that the 20-byte copy below is a real cut and not nearly the whole file.
    ASSERT_GT(whole.size(), 1000u);
    // Cut inside the record: the reader must not read past the end.
    std::size_t sig = vtest::FindSignature(whole);
    ASSERT_NE(sig, std::string::npos);
    // Keeps 20 of the fixed record's 52 bytes, so the note's stated size reaches past the end of
    // the file.
    vtest::WriteFile(d.file("cut.dll"), Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(sig + 20)));
    // 20 bytes are fewer than an ELF header needs, which is 52 bytes for 32-bit and 64 for 64-bit
    // files.
    vtest::WriteFile(d.file("head.dll"), Bytes(whole.begin(), whole.begin() + 20));
    const std::string paths[] = {VFIX_NONE, d.file("text.dll"), d.file("empty.dll"), d.file("missing.dll"),
                                 d.path.string(), d.file("cut.dll"), d.file("head.dll")};
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        EXPECT_EQ(GetFileVersionInfoSize(p), 0u);
        // The buffer is large enough for a record, so a failure can only come from the file.
        Bytes buf(92);
        EXPECT_FALSE(GetFileVersionInfo(p, 92, buf.data()));
        EXPECT_FALSE(ReadFixedFileInfo(p).has_value());
    }
}

TEST(VersionReader, FileWithoutSectionHeadersIsReadThroughItsNoteSegment) {
    TempDir d;
    Bytes whole = vtest::ReadFile(VFIX_1_0_1_0);
    std::size_t sig = vtest::FindSignature(whole);
    ASSERT_NE(sig, std::string::npos);
    // Keep the program headers and the note, drop the section headers at the end.
    Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(sig + 60));
    // The 60 bytes kept from the signature hold the 52-byte fixed record and 8 more. The header
    // still names a section table that is now past the end, so the reader has to go on to the
    // program headers.
    vtest::WriteFile(d.file("cut.so"), cut);
    auto f = ReadFixedFileInfo(d.file("cut.so"));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->fileVersionLS, 0x00010000u);
}

TEST(VersionReader, BufferSmallerThanTheRecordFails) {
    // 40 bytes would hold the head of the record but none of its fixed part. The call has to
    // refuse instead of copying a piece.
    Bytes buf(40);
    EXPECT_FALSE(GetFileVersionInfo(VFIX_1_0_0_41, 40, buf.data()));
    EXPECT_FALSE(GetFileVersionInfo(VFIX_1_0_0_41, 0, buf.data()));
}

TEST(VersionReader, FindsTheNoteInEveryElfLayout) {
    vtest::Fixed fixed;
    // The four parts 5, 6, 7 and 8 all differ, so swapped halves or swapped words would be
    // noticed.
    fixed.fileMS = 0x00050006;
    fixed.fileLS = 0x00070008;
    // The record bytes stay little-endian in every layout; a big-endian image changes only the ELF
    // and note fields around them.
    const Bytes rec = vtest::Record(fixed);
    const vtest::Note ours{"VSVER", 0x5653, rec};
    // To reach the next note the reader must step over 36 bytes: 12 of note header, 4 for "GNU"
    // with its null, and 20 of content.
    const vtest::Note foreign{"GNU", 3, Bytes(20, 0xAB)};
    struct Layout {
        const char* what;
        bool is64, big, sections, segment;
        std::vector<vtest::Note> notes;
    };
    const Layout layouts[] = {
        {"ELF64 little-endian, section", true, false, true, false, {ours}},
        {"ELF32 little-endian, section", false, false, true, false, {ours}},
        {"ELF64 big-endian, section", true, true, true, false, {ours}},
        {"ELF32 big-endian, section", false, true, true, false, {ours}},
        {"after a foreign note", true, false, true, false, {foreign, ours}},
        {"segment only, no section headers", true, false, false, true, {foreign, ours}},
        {"ELF32 segment only", false, false, false, true, {ours}},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.what);
        vtest::ElfSpec s;
        s.is64 = l.is64;
        s.big = l.big;
        s.sections = l.sections;
        s.segment = l.segment;
        s.notes = l.notes;
        Bytes img = vtest::MakeElf(s);
        Bytes got = FindVersionNote(img.data(), img.size());
        // The result is exactly the note's content, without header or padding.
        ASSERT_EQ(got, rec);
        VsFixedFileInfo f;
        ASSERT_TRUE(VerQueryRoot(got.data(), static_cast<std::uint32_t>(got.size()), &f));
        EXPECT_EQ(f.fileVersionMS, 0x00050006u);
        EXPECT_EQ(f.fileVersionLS, 0x00070008u);
    }
}

TEST(VersionReader, IgnoresNotesThatAreNotOurs) {
    // The record itself is valid, so only the note's type, name or section can be the reason for
    // rejecting it.
    const Bytes rec = vtest::Record({});
    struct Case {
        const char* what;
        std::string section;
        vtest::Note note;
    };
    // "VSVERS" begins with the right five letters, so comparing only a prefix would wrongly accept
    // it.
    const Case cases[] = {
        {"other note type", ".note.vsversion", {"VSVER", 0x5654, rec}},
        {"other note name", ".note.vsversion", {"VSVEX", 0x5653, rec}},
        {"longer note name", ".note.vsversion", {"VSVERS", 0x5653, rec}},
        {"other section", ".note.other", {"VSVER", 0x5653, rec}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vtest::ElfSpec s;
        s.sectionName = c.section;
        s.notes = {c.note};
        Bytes img = vtest::MakeElf(s);
        EXPECT_TRUE(FindVersionNote(img.data(), img.size()).empty());
    }
    // A note whose descriptor size runs past its section.
    vtest::ElfSpec s;
    s.notes = {{"VSVER", 0x5653, rec}};
    Bytes img = vtest::MakeElf(s);
    // descsz is the second word of the note, right after the 64-byte header.
    img[64 + 4] = 0xFF;
    // With both low bytes set, the size reads 65535 instead of 92, far more than the section
    // holds.
    img[64 + 5] = 0xFF;
    EXPECT_TRUE(FindVersionNote(img.data(), img.size()).empty());
}

TEST(VersionReader, RootQueryChecksTheRecord) {
    vtest::Fixed good;
    struct Case {
        const char* what;
        Bytes rec;
        // The length told to the query. It may be less than the bytes really present, which
        // imitates a short buffer.
        std::uint32_t size;
        bool ok;
    };
    vtest::Fixed badSig;
    badSig.signature = 0x12345678;
    // The wrong key differs only in its last letter. The row without a fixed record still carries
    // those bytes, so the zero value length alone must cause the refusal. The record states a
    // length of 92, which does not fit in 60, and 4 bytes do not even cover the three 16-bit head
    // words.
    std::vector<Case> cases = {
        {"good", vtest::Record(good), 92, true},
        {"wrong key", vtest::Record(good, "VS_VERSION_INFX"), 92, false},
        {"no fixed record", vtest::Record(good, "VS_VERSION_INFO", 0), 92, false},
        {"wrong signature", vtest::Record(badSig), 92, false},
        {"block longer than the buffer", vtest::Record(good), 60, false},
        {"too short for a header", vtest::Record(good), 4, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        VsFixedFileInfo f;
        EXPECT_EQ(VerQueryRoot(c.rec.data(), c.size, &f), c.ok);
    }
}

}  // namespace
