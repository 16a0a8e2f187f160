/*
 * Runs CFileVersion against files the build made and against patched copies of them. Init or the
 * FileName setter reads a file, then the getters return version texts and kind codes, and compare
 * ranks the file against a base text. Failures arrive as rt::VbError; Raised turns them into
 * values, and ExpectError checks number, text and source. PatchedCopy writes chosen words into a
 * copy when no built file has the wanted record. Every test creates its own CFileVersion, so tests
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <functional>

#include "platform/core/process.h"
#include "service/foundation/file_version.h"
#include "tests/version/version_record.h"

namespace {

using E = CFileVersion;

// Runs f and returns the error it raised (number 0 when none).
rt::VbError Raised(const std::function<void()>& f) {
    // Only rt::VbError becomes a return value. Another exception type passes through and fails the
    // test in gtest itself.
    try {
        f();
    } catch (const rt::VbError& e) {
        return e;
    }
    return rt::VbError(0, QString(), QString());
}

void ExpectError(const std::function<void()>& f, std::int32_t number, const char* text) {
    // f runs exactly once, and all checks below use the returned value, so a call that changes the
    // object is not repeated.
    rt::VbError e = Raised(f);
    EXPECT_EQ(e.Number(), number) << text;
    EXPECT_EQ(e.Description(), QString::fromLatin1(text));
    // Without an error the source is empty, and the number check above has already reported the
    // mismatch.
    if (e.Number() != 0) {
        EXPECT_EQ(e.Source(), plat::ProgramName() + ".CFileVersion");
    }
}

// Copies a built fixture into a folder, changes words of its fixed record.
QString PatchedCopy(const QTemporaryDir& dir, const char* from, const QString& name,
                    std::initializer_list<std::pair<int, std::uint32_t>> words) {
    vtest::Bytes b = vtest::ReadFile(from);
    // The word indices in words count from this offset, with the signature as word 0.
    std::size_t at = vtest::FindSignature(b);
    EXPECT_NE(at, std::string::npos);
    // Words are overwritten in place, so the file keeps its length and its ELF offsets stay valid.
    for (auto [w, v] : words) vtest::PatchFixed(b, at, w, v);
    QString path = dir.filePath(name);
    vtest::WriteFile(path.toStdString(), b);
    return path;
}
// Indices of 32-bit words counted from the signature, in the order vtest::Record writes them.
// kType = 9 therefore lies 36 bytes after the signature. Words 1 and 6 are not patched by these
// tests.
enum Word { kFileMS = 2, kFileLS = 3, kProdMS = 4, kProdLS = 5, kFlags = 7, kOs = 8, kType = 9, kSubtype = 10 };

TEST(FileVersion, ReadsVersionsAndKindsOfBuiltFiles) {
    CFileVersion v;
    ASSERT_TRUE(v.Init(VFIX_1_0_0_41));
    EXPECT_EQ(v.FileName(), QString(VFIX_1_0_0_41));
    EXPECT_EQ(v.FileVersion(), "1.0.0.41");
    EXPECT_EQ(v.ProductVersion(), "1.0.0.41");
    EXPECT_EQ(v.FileKind(), 1);  // library
    EXPECT_EQ(v.TargetOs(), 4);
    EXPECT_EQ(v.FileFlags(), 0);
    // -1 means the question does not apply, because the file is neither a driver nor a font.
    EXPECT_EQ(v.DriverKind(), -1);
    EXPECT_EQ(v.FontKind(), -1);

    // The setter reads the file just as Init does, so the getters answer for the new file at once.
    v.FileName(VFIX_APP);
    EXPECT_EQ(v.FileVersion(), "3.1.4.1");
    EXPECT_EQ(v.FileKind(), 0);  // application

    // Parts are unsigned 16-bit numbers.
    ASSERT_TRUE(v.Init(VFIX_65535_65535_65535_65535));
    // Read as signed 16-bit numbers, the four 0xFFFF parts would each show as -1.
    EXPECT_EQ(v.FileVersion(), "65535.65535.65535.65535");
}

TEST(FileVersion, CompareAgainstBaseTexts) {
    struct Case {
        const char* file;
        const char* base;
        // 2 means equal, 1 means the file is older than the base, 0 means the file is newer.
        int want;
    };
    // A base splits into at most four pieces, so text after the third dot stays in piece four,
    // further dots included. Missing pieces count as 0. For "1.0.0.41.5.6" the first three levels
    // match, piece four counts as 0, and 41 is greater, which gives 0. Base pieces may exceed 16
    // bits: 65536 is still compared as a number.
    const Case cases[] = {
        {VFIX_1_0_0_40, "1.0.0.41", 1},
        {VFIX_1_0_0_41, "1.0.0.41", 2},
        {VFIX_1_0_0_42, "1.0.0.41", 0},
        {VFIX_1_0_1_0, "1.0.0.41", 0},
        {VFIX_2_7, "2.7", 2},             // 2.7 is 2.7.0.0
        {VFIX_2_7, "2.7.0.1", 1},
        {VFIX_1_0_0_41, "1", 0},          // 1.0.0.0
        {VFIX_1_0_0_41, "2", 1},          // the first level that differs decides
        {VFIX_1_0_0_41, "0.9.9.99", 0},
        {VFIX_1_0_0_41, "1.1", 1},
        {VFIX_2_7, "2.6.9.9", 0},
        {VFIX_2_7, "2.8.0.0", 1},
        {VFIX_1_0_0_40, "1.0.0.40.5", 2},  // part 4 "40.5" rounds to 40 (half to even)
        {VFIX_1_0_0_40, "1.0.0.39.5", 2},  // "39.5" rounds to 40
        {VFIX_1_0_0_40, "1.0.0.40.6", 1},  // "40.6" rounds to 41
        {VFIX_1_0_0_41, "1.0.0.41.5.6", 0},  // "41.5.6" is not a number: 0
        {VFIX_1_0_1_0, "1.x.1", 2},       // a piece that is no number is 0
        {VFIX_1_0_1_0, " 1 . 0 . 1 ", 2},  // blanks around pieces
        {VFIX_65535_65535_65535_65535, "65535.65535.65535.65536", 1},
        {VFIX_65535_65535_65535_65535, "65535.65535.65535.65534", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " vs " + c.base);
        // A new object for each row keeps a result from depending on an earlier read.
        CFileVersion v;
        ASSERT_TRUE(v.Init(c.file));
        EXPECT_EQ(v.compare(c.base, 0), c.want);
    }
}

// Compare type 1 looks at the product version and has three levels instead of four. The third is
// the decimal digits of part three followed by those of part four.
TEST(FileVersion, ProductCompareJoinsThirdAndFourthPart) {
    QTemporaryDir dir;
    // Product version 1.2.3.14: level 3 compares 314.
    QString f = PatchedCopy(dir, VFIX_1_0_0_41, "p.so", {{kProdMS, 0x00010002}, {kProdLS, 0x0003000E}});
    CFileVersion v;
    ASSERT_TRUE(v.Init(f));
    EXPECT_EQ(v.ProductVersion(), "1.2.3.14");
    // Only the product words were patched, so the file version must stay as built.
    EXPECT_EQ(v.FileVersion(), "1.0.0.41");
    struct Case {
        const char* base;
        int want;
    };
    const Case cases[] = {{"1.2.314", 2}, {"1.2.314.99", 2}, {"1.2.315", 1}, {"1.2.313", 0}, {"1.2.3.14", 0}, {"1.3", 1}};
    for (const auto& c : cases) EXPECT_EQ(v.compare(c.base, 1), c.want) << c.base;
    // The largest parts do not overflow: 65535 followed by 65535.
    QString g = PatchedCopy(dir, VFIX_1_0_0_41, "q.so", {{kProdMS, 0x00010002}, {kProdLS, 0xFFFFFFFF}});
    ASSERT_TRUE(v.Init(g));
    // The joined level is 6553565535, which does not fit in 32 bits. It must still rank above
    // 2147483647, the largest signed 32-bit value.
    EXPECT_EQ(v.compare("1.2.2147483647", 1), 0);
}

TEST(FileVersion, FlagsAndKindCodes) {
    QTemporaryDir dir;
    struct Case {
        // Raw words patched into the fixed record.
        std::uint32_t flags, os, type, subtype;
        // Codes expected from the getters. 100 marks a value without a code of its own, -1 a kind
        // that does not apply.
        int wantFlags, wantOs, wantKind, wantDriver, wantFont;
    };
    // The type word decides which subtype code is looked up: only type 3 can give a driver code
    // and only type 4 a font code. Known subtypes map to one less, so driver 10 gives 9 and font 3
    // gives 2. Subtype 0 gives 100 for both, but beyond the known range they differ: driver 11
    // gives -1 while font 9 gives 100.
    const Case cases[] = {
        {0x02, 0x00040004, 2, 0, 2, 4, 1, -1, -1},          // pre-release only
        {0x3F, 0x00010001, 1, 0, 63, 0, 0, -1, -1},
        {0xFFC0, 0x00010004, 1, 0, 0, 1, 0, -1, -1},        // bits outside the six flags
        {0x05, 0x00020002, 5, 0, 5, 2, 4, -1, -1},
        {0x00, 0x00030003, 7, 0, 0, 3, 5, -1, -1},
        {0x00, 0x00000004, 6, 0, 0, 100, 100, -1, -1},
        {0x00, 0x00040004, 3, 0, 0, 4, 2, 100, -1},         // driver, subtype 0
        {0x00, 0x00040004, 3, 1, 0, 4, 2, 0, -1},           // printer
        {0x00, 0x00040004, 3, 10, 0, 4, 2, 9, -1},          // communications
        {0x00, 0x00040004, 3, 11, 0, 4, 2, -1, -1},         // unknown driver subtype
        {0x00, 0x00040004, 4, 1, 0, 4, 3, -1, 0},           // raster font
        {0x00, 0x00040004, 4, 2, 0, 4, 3, -1, 1},           // vector font
        {0x00, 0x00040004, 4, 3, 0, 4, 3, -1, 2},           // TrueType
        {0x00, 0x00040004, 4, 0, 0, 4, 3, -1, 100},
        {0x08, 0x00040004, 3, 9, 8, 4, 2, 8, -1},           // private build, sound driver
        {0x30, 0x00040005, 5, 0, 48, 100, 4, -1, -1},       // virtual device
        {0x00, 0x00040004, 4, 9, 0, 4, 3, -1, 100},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i);
        // The row index gives each copy its own name. It is incremented here, after the trace has
        // taken it, so trace 3 belongs to f3.so.
        QString f = PatchedCopy(dir, VFIX_1_0_0_41, QString("f%1.so").arg(i++),
                                {{kFlags, c.flags}, {kOs, c.os}, {kType, c.type}, {kSubtype, c.subtype}});
        CFileVersion v;
        ASSERT_TRUE(v.Init(f));
        EXPECT_EQ(v.FileFlags(), c.wantFlags);
        EXPECT_EQ(v.TargetOs(), c.wantOs);
        EXPECT_EQ(v.FileKind(), c.wantKind);
        EXPECT_EQ(v.DriverKind(), c.wantDriver);
        EXPECT_EQ(v.FontKind(), c.wantFont);
    }
}

TEST(FileVersion, ErrorsOfANewObject) {
    CFileVersion v;
    // The name can be read before any file is set; it is empty and raises nothing.
    EXPECT_EQ(v.FileName(), "");
    const char* notInit = "Object not properly initialized. Set the FileName property first";
    ExpectError([&] { v.FileVersion(); }, E::ErrNotInitialized, notInit);
    ExpectError([&] { v.ProductVersion(); }, E::ErrNotInitialized, notInit);
    ExpectError([&] { v.FileFlags(); }, E::ErrNotInitialized, notInit);
    ExpectError([&] { v.TargetOs(); }, E::ErrNotInitialized, notInit);
    ExpectError([&] { v.FileKind(); }, E::ErrNotInitialized, notInit);
    ExpectError([&] { v.DriverKind(); }, E::ErrNotInitialized, notInit);
    ExpectError([&] { v.FontKind(); }, E::ErrNotInitialized, notInit);
    // compare reports missing data with its own number and text, unlike the getters above.
    ExpectError([&] { v.compare("1.0", 0); }, E::ErrNoVersionInfo,
                "Data was not set, use ExtractVersionInfo method to set it.");
    // These numbers have the top bit set and are negative as signed 32-bit values, hence the cast
    // before comparing with the hex form.
    EXPECT_EQ(static_cast<std::uint32_t>(E::ErrNotInitialized), 0x8004445Du);
    EXPECT_EQ(static_cast<std::uint32_t>(E::ErrComponentFailure), 0x80044461u);
}

TEST(FileVersion, CompareChecksInOrder) {
    CFileVersion v;
    ASSERT_TRUE(v.Init(VFIX_1_0_0_41));
    ExpectError([&] { v.compare("1.0.0.41", 2); }, E::ErrInvalidCompareType, "Invalid compare type");
    ExpectError([&] { v.compare("1.0.0.41", -1); }, E::ErrInvalidCompareType, "Invalid compare type");
    // This shares its number with the getters' error on a new object, so only the text tells them
    // apart.
    ExpectError([&] { v.compare("", 0); }, E::ErrNotInitialized, "Empty base version in comparison.");
    // Empty base is checked before the compare type.
    ExpectError([&] { v.compare("", 7); }, E::ErrNotInitialized, "Empty base version in comparison.");
    // A base piece beyond the 32-bit range is a failure of the component.
    ExpectError([&] { v.compare("99999999999", 0); }, E::ErrComponentFailure, "CFileVersion component failure");
}

TEST(FileVersion, FileWithoutVersionInformation) {
    CFileVersion v;
    // A good read comes first, so data left over from it would show up below.
    ASSERT_TRUE(v.Init(VFIX_1_0_0_41));
    EXPECT_FALSE(v.Init(VFIX_NONE));  // not an error for Init
    // The object has moved to the new file even though Init returned false.
    EXPECT_EQ(v.FileName(), QString(VFIX_NONE));
    const char* none = "Version information not found";
    ExpectError([&] { v.FileVersion(); }, E::ErrNoVersionInfo, none);
    ExpectError([&] { v.FileKind(); }, E::ErrNoVersionInfo, none);
    ExpectError([&] { v.FileFlags(); }, E::ErrNoVersionInfo, none);
    ExpectError([&] { v.compare("1.0.0.41", 0); }, E::ErrNoVersionInfo,
                "Data was not set, use ExtractVersionInfo method to set it.");
    // The next good read brings everything back.
    v.FileName(VFIX_1_0_0_40);
    EXPECT_EQ(v.FileVersion(), "1.0.0.40");
    EXPECT_EQ(v.compare("1.0.0.41", 0), 1);
}

// A name that is not found raises an error and leaves the previous file and its data in place,
// whereas a file that exists without a record replaces them.
TEST(FileVersion, MissingFileChangesNothing) {
    QTemporaryDir dir;
    CFileVersion v;
    ASSERT_TRUE(v.Init(VFIX_1_0_0_42));
    const QString missing = dir.filePath("missing.dll");
    ExpectError([&] { v.FileName(missing); }, E::ErrFileNotFound, "File not found");
    ExpectError([&] { v.Init(missing); }, E::ErrFileNotFound, "File not found");
    ExpectError([&] { v.Init(""); }, E::ErrFileNotFound, "File not found");
    EXPECT_EQ(v.FileName(), QString(VFIX_1_0_0_42));
    EXPECT_EQ(v.FileVersion(), "1.0.0.42");
    EXPECT_EQ(v.compare("1.0.0.41", 0), 0);

    CFileVersion fresh;
    ExpectError([&] { fresh.Init(missing); }, E::ErrFileNotFound, "File not found");
    // With no earlier good read to fall back on, the object still behaves like a new one.
    ExpectError([&] { fresh.FileVersion(); }, E::ErrNotInitialized,
                "Object not properly initialized. Set the FileName property first");
}

TEST(FileVersion, SearchPatternsAndFolders) {
    QTemporaryDir dir;
    // The file has a valid record, so a false result for the pattern shows that the matching file
    // is not read in its place.
    vtest::WriteFile(dir.filePath("lib.so").toStdString(), vtest::ReadFile(VFIX_1_0_1_0));
    CFileVersion v;
    // A pattern that matches counts as found, though the pattern itself has no record.
    EXPECT_FALSE(v.Init(dir.filePath("l?b.*")));
    EXPECT_EQ(v.FileName(), dir.filePath("l?b.*"));
    ExpectError([&] { v.Init(dir.filePath("x*")); }, E::ErrFileNotFound, "File not found");
    // A folder is found and has no record.
    EXPECT_FALSE(v.Init(dir.path()));
    EXPECT_TRUE(v.Init(dir.filePath("lib.so")));
    EXPECT_EQ(v.FileVersion(), "1.0.1.0");
}

}  // namespace
