/*
 * These tests list and extract real zip archives through cUnzip, which works by way of a
 * separately loaded library. Python and the zip tool build one plain and one encrypted archive for
 * the suite, and each test extracts into a folder of its own. The usual path is ZipFile, then
 * optionally Directory and a selection, then UnzipFolder and the options, then Unzip, which
 * reports back through callbacks. Without Directory there is no selection and the whole archive is
 * extracted. Results are checked against the source bytes, an independent CRC and the packed sizes
 * Python reads.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <map>

#include "platform/core/process.h"
#include "service/foundation/errors.h"
#include "service/foundation/unzip.h"
#include "tests/support/vb_error.h"

namespace {

// Computes the CRC-32 bit by bit, apart from the library under test, so that a CRC it reports can
// be checked. Empty data gives 0.
std::uint32_t crc32(const QByteArray& data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (char ch : data) {
        // Without the cast a byte from 0x80 up could be sign-extended and flip the upper 24 bits
        // as well.
        c ^= static_cast<unsigned char>(ch);
        // 0u - (c & 1u) is all ones when the low bit is set and 0 otherwise, so the constant is
        // mixed in only for a set bit.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// A file that cannot be opened yields a text of its own, so it is not mistaken for an empty one.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// One repeated letter makes the data deflate to a small part of its 3008 bytes, which the size and
// ratio checks rely on.
const QByteArray kPng = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(3000, 'p');
// The line ends are bare LF, so that a conversion to CR LF is visible in the extracted file.
const QByteArray kReadme = "line one\nline two\n" + QByteArray(2000, 'r') + "\n";

class UnzipTest : public ::testing::Test {
protected:
    // The archives are made once for the suite; each test extracts into its own folder.
    static inline QTemporaryDir* fixtures = nullptr;
    static inline QString plainZip, encZip;
    QTemporaryDir dir;
    QString zip;
    static void SetUpTestSuite() {
        fixtures = new QTemporaryDir;
        plainZip = fixtures->path() + "/plain.zip";
        makePlain(fixtures->path(), plainZip);
        encZip = makeEncrypted(fixtures->path());
    }
    static void TearDownTestSuite() {
        // The temporary folder and both archives vanish here, after the last test of the suite.
        delete fixtures;
        fixtures = nullptr;
    }
    void SetUp() override {
        // Set anew for each test, since MissingLibraryAndEmptyArchive points the path elsewhere.
        mUnzip::SetLibraryPathForTests(QStringLiteral(VOSTREL_BIN_DIR) + "/libvbuzip10.so");
        zip = plainZip;
    }
    // Returns void because the ASSERT macros leave the function with a plain return. makeEncrypted
    // returns a value and therefore has to use EXPECT.
    static void makePlain(const QString& where, const QString& zip) {
        // The archive: a deflated picture in folders, a deflated text, a
        // stored file with blanks, a folder entry, and two hostile names.
        QString script = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], 'w')
def add(name, data, method=zipfile.ZIP_DEFLATED):
    i = zipfile.ZipInfo(name, date_time=(2021, 5, 6, 7, 8, 10))
    i.compress_type = method
    z.writestr(i, data)
add('docs/', b'', zipfile.ZIP_STORED)
add('docs/img/a.png', open(sys.argv[2], 'rb').read())
add('readme.txt', open(sys.argv[3], 'rb').read())
add('my notes.txt', b'stored text', zipfile.ZIP_STORED)
add('/abs.txt', b'absolute')
add('../evil.txt', b'evil')
z.close()
)";
        QFile png(where + "/a.png"), readme(where + "/readme.src");
        ASSERT_TRUE(png.open(QIODevice::WriteOnly) && readme.open(QIODevice::WriteOnly));
        png.write(kPng);
        readme.write(kReadme);
        // Both files are closed before Python starts, or it could read them without the bytes
        // still held in a buffer.
        png.close();
        readme.close();
        QProcess p;
        // After -c and the script, Python sees the archive as sys.argv[1], the picture as [2] and
        // the text as [3].
        p.start("python3", {"-c", script, zip, png.fileName(), readme.fileName()});
        ASSERT_TRUE(p.waitForFinished(20000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }
    void TearDown() override { mUnzip::SetLibraryPathForTests({}); }
    // Each entry's packed size in the archive, as Python's zipfile reads it.
    static std::map<QString, qint64> packedSizes(const QString& zip) {
        QProcess p;
        p.start("python3", {"-c", "import sys, zipfile\n"
                                  "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.compress_size, i.filename)",
                            zip});
        EXPECT_TRUE(p.waitForFinished(20000));
        std::map<QString, qint64> out;
        // The size comes first because names may hold blanks: "11 my notes.txt" splits at the
        // first blank into 11 and the whole name.
        for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
            out[line.section(' ', 1)] = line.section(' ', 0, 0).toLongLong();
        return out;
    }
    static QString makeEncrypted(const QString& where) {
        QDir().mkpath(where + "/enc");
        for (const char* n : {"s1.txt", "s2.txt"}) {
            QFile f(where + "/enc/" + n);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray("secret content of ") + n);
        }
        QProcess p;
        // Running inside the folder stores bare names without a path. "../enc.zip" then lands in
        // the parent folder, which is the path returned below.
        p.setWorkingDirectory(where + "/enc");
        p.start("zip", {"-q", "-P", "pa55", "../enc.zip", "s1.txt", "s2.txt"});
        EXPECT_TRUE(p.waitForFinished(20000));
        EXPECT_EQ(p.exitCode(), 0);
        return where + "/enc.zip";
    }
};

}  // namespace

TEST(UnzipPaths, EntryPathsAndSplits) {
    EXPECT_EQ(cUnzip::ZipEntryPath("docs\\img", "a.png"), "docs/img/a.png");
    EXPECT_EQ(cUnzip::ZipEntryPath("", "a.png"), "a.png");
    // A folder made of a single NUL counts as no folder.
    EXPECT_EQ(cUnzip::ZipEntryPath(QString(QChar(0)), "a.png"), "a.png");
    // "<unset>" shows whether the folder was written at all: "a.png" has no slash and leaves it
    // alone, while "/abs.txt" sets it to an empty text. Whatever follows a NUL is cut off before
    // the split.
    struct Case { QString in, name, folder; } cases[] = {
        {"docs/img/a.png", "a.png", "docs\\img"},
        {"a.png", "a.png", "<unset>"},
        {"/abs.txt", "abs.txt", ""},
        {QString("x/y.txt") + QChar(0) + "junk/z", "y.txt", "x"},
        {"dir/", "", "dir"},
        {QString(QChar(0)) + "a/b.txt", "", "<unset>"},  // cut at a NUL that stands first, too
    };
    for (const Case& c : cases) {
        QString text = c.in, folder = "<unset>";
        mUnzip::SplitZipPath(text, folder);
        EXPECT_EQ(text, c.name) << c.in.toStdString();
        EXPECT_EQ(folder, c.folder) << c.in.toStdString();
    }
    QString t = "a/b/c";
    // 5 is the position, counted from 1, just behind the last slash of "a/b/c". A text without a
    // slash gives 1.
    EXPECT_EQ(mUnzip::SlashToBackslash(t), 5);
    EXPECT_EQ(t, "a\\b\\c");
    t = "none";
    EXPECT_EQ(mUnzip::SlashToBackslash(t), 1);
    EXPECT_EQ(mUnzip::PassAddress(&crc32), &crc32);
}

TEST_F(UnzipTest, DirectoryListsEveryEntry) {
    cUnzip u;
    u.ZipFile(zip);
    u.Directory();
    ASSERT_EQ(u.FileCount(), 5);  // the folder entry has no name and is left out
    // path is the name as the archive stores it, needed to look up the packed size. It differs
    // from folder plus name for "/abs.txt", whose leading slash is lost in the split.
    struct Row { const char* name; const char* folder; QByteArray data; const char* method; const char* path; } rows[] = {
        {"a.png", "docs\\img", kPng, "Deflated", "docs/img/a.png"},
        {"readme.txt", "", kReadme, "Deflated", "readme.txt"},
        {"my notes.txt", "", "stored text", "Stored", "my notes.txt"},
        {"abs.txt", "", "absolute", "Deflated", "/abs.txt"},
        {"evil.txt", "..", "evil", "Deflated", "../evil.txt"},
    };
    // An entry's size is the packed size the library reports second, not
    // the unpacked size it reports first.
    const std::map<QString, qint64> packed = packedSizes(zip);
    for (int i = 1; i <= 5; ++i) {
        // Entries are numbered from 1, the rows of the table from 0.
        const Row& r = rows[i - 1];
        EXPECT_EQ(u.FileName(i), r.name);
        EXPECT_EQ(u.FileDirectory(i), r.folder);
        // Checked first, because at() throws for a name that is not in the map.
        ASSERT_EQ(packed.count(r.path), 1u) << r.path;
        EXPECT_EQ(u.FileSize(i), packed.at(r.path)) << r.name;
        // A CRC with its top bit set is negative as a signed number. The cast compares the bits.
        EXPECT_EQ(static_cast<std::uint32_t>(u.FileCRC(i)), crc32(r.data)) << r.name;
        EXPECT_EQ(u.FileCompressionMethod(i), r.method);
        EXPECT_FALSE(u.FileEncrypted(i));
        EXPECT_TRUE(u.FileSelected(i));
        EXPECT_DOUBLE_EQ(u.FileDate(i).serial, rt::Date::FromParts(2021, 5, 6, 7, 8).serial);
    }
    // Stored: packed as large as the file; the long repeated texts pack well,
    // and the packed size is that size times the ratio.
    EXPECT_EQ(u.FileCompressionRatio(3), 100);
    // "stored text" has 11 bytes, and 11 * 100 / 100 is 11.
    EXPECT_EQ(u.FilePackedSize(3), 11);
    // FileSize is the packed size, here to be below 3008 / 4 = 752 bytes.
    EXPECT_LT(u.FileSize(1), kPng.size() / 4);
    EXPECT_LT(u.FileCompressionRatio(2), 25);
    EXPECT_EQ(u.FilePackedSize(2), u.FileSize(2) * u.FileCompressionRatio(2) / 100);
    EXPECT_EQ(ErrorOf([&] { u.FileName(0); }), 9);
    EXPECT_EQ(ErrorOf([&] { u.FileName(6); }), 9);
    u.Directory();  // appended again
    EXPECT_EQ(u.FileCount(), 10);
    // Setting the archive clears the list, even when the path is the same as before.
    u.ZipFile(zip);
    EXPECT_EQ(u.FileCount(), 0);
}

TEST_F(UnzipTest, UnzipEverythingOrTheSelection) {
    cUnzip u;
    QStringList progress;
    u.Progress = [&](int v, const QString& t) {
        EXPECT_EQ(v, 1);
        progress << t;
    };
    u.ZipFile(zip);
    u.UnzipFolder(dir.path() + "/out");
    u.UseFolderNames(true);
    EXPECT_TRUE(u.Unzip());  // a warning: the hostile name was skipped
    // Directory was not called, so no names are handed over and the library takes every entry.
    EXPECT_TRUE(mUnzip::LastIncludeList().isEmpty());
    EXPECT_EQ(readFile(dir.path() + "/out/docs/img/a.png"), kPng);
    EXPECT_EQ(readFile(dir.path() + "/out/readme.txt"), kReadme);
    EXPECT_EQ(readFile(dir.path() + "/out/my notes.txt"), "stored text");
    EXPECT_EQ(readFile(dir.path() + "/out/abs.txt"), "absolute");  // kept inside the folder
    EXPECT_FALSE(QFile::exists(dir.path() + "/evil.txt"));
    // The library's messages come with every "/" turned into "\".
    EXPECT_TRUE(progress.join("").contains("inflating: docs\\img\\a.png")) << progress.join("").toStdString();
    EXPECT_FALSE(progress.join("").contains('/'));

    cUnzip s;
    s.ZipFile(zip);
    s.Directory();
    s.FileSelected(2, false);  // readme.txt
    s.FileSelected(5, false);  // ../evil.txt
    s.UnzipFolder(dir.path() + "/sel");
    s.SpaceToUnderScore(true);
    EXPECT_FALSE(s.Unzip());
    // The names are joined again from folder and name with forward slashes: "docs\img" and "a.png"
    // give "docs/img/a.png". "/abs.txt" has an empty folder and goes in as "abs.txt".
    EXPECT_EQ(mUnzip::LastIncludeList(), QStringList({"docs/img/a.png", "my notes.txt", "abs.txt"}));
    EXPECT_EQ(readFile(dir.path() + "/sel/a.png"), kPng);  // no folder names
    // Only the name on disk gets the underscore. The include list above keeps the blank, as it has
    // to match the archive.
    EXPECT_EQ(readFile(dir.path() + "/sel/my_notes.txt"), "stored text");
    EXPECT_FALSE(QFile::exists(dir.path() + "/sel/readme.txt"));
}

TEST_F(UnzipTest, TextConversionAndCancel) {
    cUnzip u;
    u.ZipFile(zip);
    u.Directory();
    for (int i = 1; i <= u.FileCount(); ++i) u.FileSelected(i, u.FileName(i) == "readme.txt");
    u.UnzipFolder(dir.path() + "/crlf");
    u.ConvertCRToCRLF(true);
    EXPECT_FALSE(u.Unzip());
    QByteArray expect = kReadme;
    // Three line ends grow by one byte each, from 2019 to 2022 bytes.
    expect.replace("\n", "\r\n");
    EXPECT_EQ(readFile(dir.path() + "/crlf/readme.txt"), expect);

    cUnzip c;
    QStringList asked;
    c.Cancel = [&](const QString& name, bool& cancel) {
        asked << name;
        // The folder entry is let through and the picture is refused. That ends the whole run, so
        // the later entries are not asked about.
        cancel = name.endsWith("a.png");
    };
    c.ZipFile(zip);
    c.UseFolderNames(true);
    c.UnzipFolder(dir.path() + "/cancel");
    EXPECT_TRUE(c.Unzip());
    EXPECT_EQ(asked, QStringList({"docs\\", "docs\\img\\a.png"}));
    EXPECT_FALSE(QFile::exists(dir.path() + "/cancel/docs/img/a.png"));
}

TEST_F(UnzipTest, OverwriteAsksAndFollowsTheReply) {
    QDir().mkpath(dir.path() + "/ow");
    QString target = dir.path() + "/ow/my notes.txt";
    // -1 leaves the preset reply alone, 100 gives that same reply openly, and 102 overwrites. The
    // first two must keep the old file.
    for (int reply : {-1, 100, 102}) {
        // Each round starts from the old content, whatever the round before left behind.
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("old");
        f.close();
        cUnzip u;
        QStringList prompts;
        u.OverwritePrompt = [&](const QString& name, std::int32_t& r) {
            prompts << name;
            EXPECT_EQ(r, 100);
            if (reply >= 0) r = reply;
        };
        u.ZipFile(zip);
        u.Directory();
        // A single selected entry means a single question.
        for (int i = 1; i <= u.FileCount(); ++i) u.FileSelected(i, u.FileName(i) == "my notes.txt");
        u.UnzipFolder(dir.path() + "/ow");
        u.PromptToOverwrite(true);
        u.Unzip();
        // The question names the full target path with backslashes. replace works in place, so it
        // gets a copy; target is still needed to read the file.
        EXPECT_EQ(prompts, QStringList({QString(target).replace('/', '\\')})) << reply;
        EXPECT_EQ(readFile(target), reply == 102 ? QByteArray("stored text") : QByteArray("old")) << reply;
    }
}

TEST_F(UnzipTest, PasswordsAndDeclining) {
    QString enc = encZip;
    cUnzip u;
    u.ZipFile(enc);
    u.Directory();
    ASSERT_EQ(u.FileCount(), 2);
    EXPECT_TRUE(u.FileEncrypted(1));
    int asked = 0;
    u.PasswordRequest = [&](QString& password, bool&) {
        ++asked;
        // The blanks around the password must not matter: the extraction below succeeds with it.
        password = "  pa55 ";
    };
    u.UnzipFolder(dir.path() + "/pw");
    EXPECT_FALSE(u.Unzip());
    EXPECT_EQ(readFile(dir.path() + "/pw/s2.txt"), "secret content of s2.txt");
    // One question for each of the two encrypted entries, even though the password is the same.
    EXPECT_EQ(asked, 2);

    cUnzip d;
    d.ZipFile(enc);
    int declined = 0;
    // Leaving the password untouched counts as declining.
    d.PasswordRequest = [&](QString&, bool&) { ++declined; };
    d.UnzipFolder(dir.path() + "/declined");
    EXPECT_TRUE(d.Unzip());
    EXPECT_EQ(declined, 1);  // every later question of the run is answered without asking
    EXPECT_FALSE(QFile::exists(dir.path() + "/declined/s1.txt"));
    EXPECT_FALSE(QFile::exists(dir.path() + "/declined/s2.txt"));
}

TEST_F(UnzipTest, MissingLibraryAndEmptyArchive) {
    cUnzip u;
    // False does not prove that something was extracted. Unzip returns true after a warning, a
    // cancel or a failure, and false also when it had nothing to call.
    EXPECT_FALSE(u.Unzip());  // no archive: nothing is called
    mUnzip::SetLibraryPathForTests(dir.path() + "/libvbuzip10.so");
    // Still no archive, so the absent library goes unnoticed.
    EXPECT_FALSE(u.Unzip());
    u.ZipFile(zip);
    QString source;
    // With an archive set the library is needed, and error 53 is raised under the class's own
    // source name.
    EXPECT_EQ(ErrorOf([&] { u.Directory(); }, nullptr, &source), 53);
    EXPECT_EQ(source, plat::ProgramName() + ".VBUnzip");
    std::int32_t a = 0, b = 0, c = 0;
    rt::Date d;
    QString extra;
    EXPECT_EQ(ErrorOf([&] { u.GetVersion(a, b, c, d, extra); }), 53);
}

TEST_F(UnzipTest, VersionAndMissingArchive) {
    cUnzip u;
    // Start values that GetVersion must replace. The date differs: it keeps its 12.5.
    std::int32_t major = -1, minor = -1, revision = -1;
    rt::Date date{12.5};
    QString extra = "x";
    u.GetVersion(major, minor, revision, date, extra);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(revision, 0);
    EXPECT_EQ(extra, "");
    EXPECT_DOUBLE_EQ(date.serial, 12.5);
    u.ZipFile(dir.path() + "/none.zip");
    u.UnzipFolder(dir.path());
    // A missing archive is reported by the return value, and Directory just lists nothing. Neither
    // raises an error.
    EXPECT_TRUE(u.Unzip());
    u.Directory();
    EXPECT_EQ(u.FileCount(), 0);
}

TEST_F(UnzipTest, IncludeListHoldsAtMost1023Names) {
    cUnzip u;
    u.ZipFile(zip);
    // Entries can be added by hand without reading the archive. Only their number matters here.
    for (int i = 0; i < 1024; ++i)
        u.DirectoryListAddFile(QString("f%1").arg(i), "", rt::Date{}, 1, 0, false, 100, "Stored");
    u.DirectoryListAddFile("", "", rt::Date{}, 1, 0, false, 100, "Stored");
    u.DirectoryListAddFile(QString(QChar(0)), "", rt::Date{}, 1, 0, false, 100, "Stored");
    // The two entries above, with an empty name and with a lone NUL, are not taken into the list.
    ASSERT_EQ(u.FileCount(), 1024);
    u.FileSelected(1, false);
    EXPECT_EQ(ErrorOf([&] { u.Unzip(); }), 0);  // 1,023 names fit
    // The added entry is selected from the start, so 1,024 names are now due, one more than fit.
    u.DirectoryListAddFile("extra", "", rt::Date{}, 1, 0, false, 100, "Stored");
    QString source;
    EXPECT_EQ(ErrorOf([&] { u.Unzip(); }, nullptr, &source), 9);
    EXPECT_EQ(source, plat::ProgramName() + ".VBUnzip");
}
