/*
 * Exercises the MFile calls against a real folder on disk and compares results, log lines and file
 * bytes literally. The MFilePaths tests work on strings alone; the MFileTest ones reach a folder
 * through p() and dir, and read back the log the fixture switches on. Open file numbers and the
 * table that tracks them are shared by the whole process, so a test that leaves a number behind
 * would upset the counts of the next one if the teardown did not clear it. Several tests also
 * change process-wide settings such as the umask or the file-size limit and put them back before
 * they check results.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/core/codec.h"
#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "service/foundation/mfile.h"
#include "service/host/mmain.h"
#include "tests/support/hostile_files.h"
#include "tests/support/log_lines.h"
#include "tests/support/program_folder_test.h"

namespace {

// An existing file is truncated, which lets a test reset a file by writing it again. The bytes are
// flushed when f closes at the end of the function. A failed ASSERT leaves just this helper, so
// the calling test goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The log lines written since the fixture started, without stamp and revision.
class MFileTest : public ProgramFolderTest {
protected:
    void SetUp() override {
        ProgramFolderTest::SetUp();
        UseTestLog();
    }
    // Numbers still open at the end of a test, such as the one
    // ReopeningANumberClosedPlainlyWarnsFirst keeps, are dropped here, because other tests expect
    // exact values from TrackedCount().
    void TearDown() override {
        MFile::CloseAllFiles();
        ProgramFolderTest::TearDown();
    }
    QStringList logLines() { return LogLineTexts(); }
};

TEST(MFilePaths, HelpersGiveTheirExactResults) {
    // fn picks the helper in the loop below. The rows pin the less obvious results: a dot in a
    // folder name counts for the extension ("/a.b/file" gives "b/file"), the base name loses just
    // its last extension, a folder path comes back with forward slashes and its trailing slash,
    // and an empty path gets no slash added.
    struct Case { const char* fn; QString in; QString out; } cases[] = {
        {"ext", "/a.b/file", "b/file"},
        {"ext", "/a/file", ""},
        {"base", "/d/name.tar.gz", "name.tar"},
        {"base", "/d/name", "name"},
        {"base", "", ""},
        {"folder", "C:/a/b.txt", "C:/a/"},
        {"folder", "a\\b\\c.txt", "a/b/"},
        {"folder", "nofolder", ""},
        {"folder", "", ""},
        {"name", "/x/y/z.wav", "z.wav"},
        {"name", "z.wav", "z.wav"},
        {"slash", "/x", "/x/"},
        {"slash", "/x/", "/x/"},
        {"slash", "", ""},
        {"nulls", QString("  ab") + QChar(0) + "c  ", "abc"},
        {"trimnull", QString("ab") + QChar(0) + "cd", "ab"},
        {"trimnull", "abc", "abc"},
    };
    for (auto& c : cases) {
        // A row whose fn matches none of the names leaves got empty, which would still equal an
        // empty expected result, so a new helper needs its own line here.
        QString fn = c.fn, got;
        if (fn == "ext") got = MFile::GetExtension(c.in);
        if (fn == "base") got = MFile::GetBaseName(c.in);
        if (fn == "folder") got = MFile::GetFolderPath(c.in);
        if (fn == "name") got = MFile::GetFileName(c.in);
        if (fn == "slash") got = MFile::AddBackslash(c.in);
        if (fn == "nulls") got = MFile::StripNulls(c.in);
        if (fn == "trimnull") got = MFile::TrimAtNull(c.in);
        EXPECT_EQ(got, c.out) << c.fn << " of " << c.in.toStdString();
    }
}

TEST(MFilePaths, PopTokenAndNormalize) {
    QString t = "a/b/c";
    // The token comes back with its separator and is cut from the argument, so repeated calls walk
    // the path. Without a separator the whole rest is returned and the argument becomes empty.
    EXPECT_EQ(MFile::PopToken(t, '/'), "a/");
    EXPECT_EQ(t, "b/c");
    QString u = "abc";
    EXPECT_EQ(MFile::PopToken(u, '/'), "abc");
    EXPECT_EQ(u, "");
    QString f = "D:/rec [old]";
    // The note in brackets and the blank before it are cut, then a slash is added. The argument
    // itself is changed as well, which the next check shows.
    EXPECT_EQ(MFile::NormalizeFolderPath(f, 1), "D:/rec/");
    EXPECT_EQ(f, "D:/rec/");
    QString g = "  /data/rec/ ";
    // Outer blanks go, and a slash that is already there is not doubled.
    EXPECT_EQ(MFile::NormalizeFolderPath(g, 2), "/data/rec/");
}

TEST_F(MFileTest, OpenAndCloseWriteTheirTraceLines) {
    int n = MFile::OpenFile(p("a.pcm"), 1);
    EXPECT_GE(n, 1);
    // CloseFile sets its argument to 0, so a copy is closed and n keeps the number for the
    // expected log lines.
    int m = n;
    MFile::CloseFile(m);
    EXPECT_EQ(m, 0);
    MFile::CloseFile(m);   // silent: 0
    int neg = -3;
    MFile::CloseFile(neg);  // silent: not tracked
    // Comparing the complete list also proves that the two silent calls above wrote nothing.
    EXPECT_EQ(logLines(), (QStringList{"OpenFile Handle:" + QString::number(n) + ", name:" + p("a.pcm"),
                                       "close file handle:" + QString::number(n) + ", name:" + p("a.pcm")}));
}

TEST_F(MFileTest, ReopeningANumberClosedPlainlyWarnsFirst) {
    int n = MFile::OpenFile(p("old.pcm"), 1);
    // This frees the number but leaves its entry in the table, so the next open is given the same
    // number and finds the old name still there.
    MFile::CloseNumber(n);  // closed by other means than CloseFile
    int again = MFile::OpenFile(p("new.pcm"), 2);
    EXPECT_EQ(again, n);
    QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[1], "file warn, closed but not remove, name" + p("old.pcm"));
    EXPECT_EQ(lines[2], "OpenFile Handle:" + QString::number(n) + ", name:" + p("new.pcm"));
    // The stale entry was replaced, not joined by a second one.
    EXPECT_EQ(MFile::TrackedCount(), 1);
}

TEST_F(MFileTest, CloseAllFilesWarnsInOpenOrderAndDropsTheTable) {
    int a = MFile::OpenFile(p("a"), 1);
    int b = MFile::OpenFile(p("b"), 1);
    MFile::CloseAllFiles();
    QStringList lines = logLines();
    // Two open lines come first, then one warning for each number still open.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[2], "file warn, not closed file handler:" + QString::number(a) + ", FileName:" + p("a"));
    EXPECT_EQ(lines[3], "file warn, not closed file handler:" + QString::number(b) + ", FileName:" + p("b"));
    EXPECT_FALSE(MFile::IsOpen(a));
    EXPECT_EQ(MFile::TrackedCount(), 0);
}

TEST_F(MFileTest, ExhaustedOrdinaryRangeFallsBackToTheSecond) {
    std::vector<int> held;
    // Every free number is opened on a file of its own until FreeFile answers 0, which is how it
    // says that the ordinary range is used up.
    for (int n = MFile::FreeFile(); n != 0; n = MFile::FreeFile()) {
        MFile::OpenNumber(n, p("x" + QString::number(n)), MFile::Mode::Output);
        held.push_back(n);
    }
    int n = MFile::OpenFile(p("late"), 1);
    // With the ordinary range full, OpenFile has to take its number from 256 to 511 instead of
    // failing.
    EXPECT_GE(n, 256);
    EXPECT_LE(n, 511);
    MFile::CloseFile(n);
    for (int h : held) MFile::CloseNumber(h);
    MMain::LogFileNo = 0;  // the log lost its number to the loop above; reopened next line
}

TEST_F(MFileTest, OpenErrorReachesTheCallerAndLeavesTheTable) {
    // The parent folders do not exist, so the open fails. The error must leave no entry behind, or
    // a later open could warn about a file that was never open.
    EXPECT_THROW(MFile::OpenFile(p("missing/folder/x"), 1), MFile::FileError);
    EXPECT_EQ(MFile::TrackedCount(), 0);
}

TEST_F(MFileTest, FileExistsFollowsTheSearchRules) {
    writeFile(p("abc.txt"), "x");
    writeFile(p("noext"), "x");
    writeFile(p("song.wav"), "x");
    QDir().mkpath(p("sub"));
    writeFile(p("sub/inner.txt"), "x");
    QDir().mkpath(p("dot.dir"));
    writeFile(p("dot.dir/noext"), "x");
    // A star stands for a whole base name or a whole extension: "*.wav" finds song.wav and "abc.*"
    // finds abc.txt, while "ab*.txt" is looked up as written. A file needs a dot in its own name
    // to be found, but a folder such as "sub" does not.
    struct Case { QString path; bool want; } cases[] = {
        {"", false},
        {p("abc.txt"), true},
        {p("AbC.TXT"), true},     // names match without regard to case
        {p("noext"), false},          // no "." in the name: missing
        {p("dot.dir/noext"), false},  // a "." in a folder of the path does not count
        {p("*.wav"), true},
        {p("*.mp3"), false},
        {p("abc.*"), true},
        {p("ab*.txt"), false},    // compared as a literal name
        {p("sub"), true},         // an existing folder
        {p("none.txt"), false},
    };
    for (auto& c : cases) EXPECT_EQ(MFile::FileExists(c.path), c.want) << c.path.toStdString();
    EXPECT_TRUE(MFile::FolderExists(p("sub")));
    EXPECT_FALSE(MFile::FolderExists(p("nosub")));
    EXPECT_TRUE(MFile::IsFolder(p("sub")));
    EXPECT_FALSE(MFile::IsFolder(p("abc.txt")));
}

// Gives the permission bits including the set-id and sticky ones, following links. A path that
// cannot be read gives 0, which differs from all the modes expected below, so a missing file shows
// up as a failure.
mode_t ModeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(MFileTest, FileExistsTakesBracketsLiterallyAndCountsOnlyFilesAndFolders) {
    writeFile(p("a[1].txt"), "x");
    writeFile(p("rec [old].wav"), "x");
    writeFile(p("b1.txt"), "x");
    writeFile(p("real.wav"), "x");
    // The FIFO sits beside real .wav files, so the "*.wav" row must still be true while "x.wav" by
    // name is false.
    hostile::Fifo fifo(p("x.wav").toStdString());
    ASSERT_TRUE(fifo.Made());
    QFile::link("/dev/null", p("dev.wav"));
    QFile::link(p("real.wav"), p("link.wav"));
    QDir().mkpath(p("only"));
    hostile::Fifo lone(p("only/y.pipe").toStdString());
    ASSERT_TRUE(lone.Made());
    // A listening Unix socket in the folder as well.
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray sockPath = QFile::encodeName(p("only/s.sock"));
    // Strictly less, because the copy below leaves out the terminator: at least one zero byte of
    // the cleared addr must remain after the path.
    ASSERT_LT(sockPath.size(), static_cast<qsizetype>(sizeof addr.sun_path));
    std::memcpy(addr.sun_path, sockPath.constData(), sockPath.size());
    // Binding is what creates s.sock as an entry in the folder.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct Case { QString path; bool want; } cases[] = {
        {p("a[1].txt"), true},       // a bracket is an ordinary character
        {p("A[1].TXT"), true},
        {p("rec [old].wav"), true},
        {p("b[1].txt"), false},      // not a set that matches b1.txt
        {p("[ab]1.txt"), false},
        {p("x.wav"), false},         // a FIFO: opening it would wait for a writer
        {p("dev.wav"), false},       // a link to a device
        {p("link.wav"), true},       // a link to a file
        {p("only/*.pipe"), false},   // a pattern matching only a FIFO
        {p("only/s.sock"), false},
        {p("only/*.*"), true},       // the folder's own "." entry
        {p("only"), true},
        {p("*.wav"), true},
    };
    for (auto& c : cases) EXPECT_EQ(MFile::FileExists(c.path), c.want) << c.path.toStdString();
    ::close(sock);
    EXPECT_TRUE(fifo.Release()) << "the search opened the FIFO";
}

// A rewrite stopped between its start and its end (here by the file-size
// limit, as a full disk or a kill would stop it) leaves the old file whole.
TEST_F(MFileTest, RewritesReplaceTheFileWholeOrNotAtAll) {
    const QString old = QStringLiteral("Port=5062\r\nIp=127.0.0.1");
    ASSERT_TRUE(MFile::WriteTextFile(p("pjsip_vr0.ini"), old));
    // WriteTextFile ends the text with a line break of its own, so the expected bytes carry one
    // more than the text passed in.
    const QByteArray before = plat::ToAnsi(old) + "\r\n";
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the limit raises SIGXFSZ, whose default action would end the test process.
    // Ignored, it turns into a write error that WriteTextFile can report.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Just the soft limit is lowered. The hard limit stays as it was, so the saved value can be
    // restored without special rights. The new text with its line break is 24 bytes, well over 8.
    small.rlim_cur = 8;  // the first bytes go, the rest fails
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked later, so that the limit and the signal handler are restored
    // before anything else needs to write.
    const bool wrote = MFile::WriteTextFile(p("pjsip_vr0.ini"), "Port=6000\r\nIp=10.0.0.1");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(wrote);
    QByteArray after;
    MFile::ReadAllBytes(p("pjsip_vr0.ini"), after);
    EXPECT_EQ(after, before);
    // Hidden files are listed too, since the temporaries of a rewrite have names that start with a
    // dot.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"pjsip_vr0.ini"})
        << "no temporary file is left";
    // Without the limit the new text replaces the old, through a link too.
    ASSERT_TRUE(QFile::link(p("pjsip_vr0.ini"), p("current.ini")));
    ASSERT_TRUE(MFile::WriteTextFile(p("current.ini"), "Port=6000"));
    // The rewrite went to the file behind the link. Replacing the link itself would have left
    // pjsip_vr0.ini with its old text.
    EXPECT_TRUE(QFileInfo(p("current.ini")).isSymLink());
    MFile::ReadAllBytes(p("pjsip_vr0.ini"), after);
    EXPECT_EQ(after, QByteArray("Port=6000\r\n"));
    QDir().mkpath(p("folder.ini"));
    EXPECT_FALSE(MFile::WriteTextFile(p("folder.ini"), "x"));  // not a file: left alone
    EXPECT_TRUE(MFile::IsFolder(p("folder.ini")));
}

// What a rewrite killed mid-way leaves beside its file goes at the next
// start; every other file stays, hidden ones and links named alike too.
TEST_F(MFileTest, TheTemporariesOfUnfinishedRewritesAreRemoved) {
    // A temporary is a hidden regular file named as a dot, the file name, a dot and six
    // characters. The other entries each miss one condition: ".hidden" has no file name before its
    // six letters, "toolong7" has eight characters, and the last two match by name but are a link
    // and a folder.
    writeFile(p("pjsip_vr0.ini"), "Port=5062");
    writeFile(p(".pjsip_vr0.ini.aB3xYz"), "Port=60");  // as a kill leaves it
    writeFile(p(".sound_ok.txt.Q1w2E3"), "");
    writeFile(p(".hidden"), "kept");
    writeFile(p(".pjsip_vr0.ini.toolong7"), "kept");
    writeFile(p("pjsip_vr0.ini.aB3xYz"), "kept");  // not hidden: not one of ours
    ASSERT_TRUE(QFile::link(p("pjsip_vr0.ini"), p(".link.ini.ZZZZZZ")));
    QDir().mkpath(p(".folder.ini.abcdef"));
    QStringList removed = MFile::RemoveRewriteTemporaries(dir.path());
    // The order of folder entries is not fixed, so both lists are sorted before they are compared.
    removed.sort();
    EXPECT_EQ(removed, (QStringList{".pjsip_vr0.ini.aB3xYz", ".sound_ok.txt.Q1w2E3"}));
    QStringList left = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    left.removeAll(QStringLiteral("logs"));  // the fixture's
    left.sort();
    EXPECT_EQ(left, (QStringList{".folder.ini.abcdef", ".hidden", ".link.ini.ZZZZZZ", ".pjsip_vr0.ini.toolong7",
                                 "pjsip_vr0.ini", "pjsip_vr0.ini.aB3xYz"}));
    EXPECT_TRUE(MFile::RemoveRewriteTemporaries(dir.path() + "/missing").isEmpty());
}

TEST_F(MFileTest, NewFilesAndPrivateFoldersAreTheOwnersAloneExistingOnesKeepTheirModes) {
    // A fixed mask makes the expected modes independent of the shell that runs the tests. It would
    // allow 0644 for a new file, so 0600 below shows that the calls ask for the tighter mode
    // themselves.
    const mode_t savedMask = ::umask(022);
    writeFile(p("shared.txt"), "old");
    ASSERT_TRUE(QFile::setPermissions(p("shared.txt"), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                                           QFile::ReadOther));
    QDir().mkpath(p("kept"));
    ASSERT_EQ(::chmod(QFile::encodeName(p("kept")).constData(), 0755), 0);
    MFile::WriteTextFile(p("new.ini"), "Port=5060");
    // A rewrite puts new content in place of the old file, so the old mode, 0644, has to be
    // carried over and not become 0600.
    MFile::WriteTextFile(p("shared.txt"), "new");
    MFile::AppendLine(p("appended.log"), "line", -1);
    int n = MFile::OpenFile(p("opened.pcm"), 1);
    MFile::CloseFile(n);
    // "kept" exists already and stays 0755, while the two levels made below it get 0700.
    MFile::CreatePrivateFolderTree(p("kept/records/conversatons"));
    MFile::CreateFolderTree(p("plain/sub"));
    ::umask(savedMask);
    // "plain/sub" shows the ordinary result for comparison: 0777 less the mask 022 is 0755.
    struct Case { const char* path; mode_t mode; } cases[] = {
        {"new.ini", 0600},       {"shared.txt", 0644},         {"appended.log", 0600},
        {"opened.pcm", 0600},    {"kept", 0755},               {"kept/records", 0700},
        {"kept/records/conversatons", 0700},                   {"plain/sub", 0755},
    };
    for (auto& c : cases) EXPECT_EQ(ModeOf(p(c.path)), c.mode) << c.path << " " << std::oct << ModeOf(p(c.path));
}

TEST_F(MFileTest, ReadChunkOfAGrowingFile) {
    QByteArray data(5000, '\0');
    // The pattern repeats after 251 bytes, which does not divide the chunk size, so a chunk read
    // from the wrong offset is noticed: the one at 3200 starts with 188, not 0.
    for (int i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    writeFile(p("rec.wav"), data);
    QByteArray buf;
    // count goes in as the size wanted and comes back as the size read, so it is set again before
    // the calls that follow.
    int count = 3200;
    // 0 means that the chunk was filled and the end not reached; 1, as in the next call, means
    // that the end was reached. From 3200 just 1800 of the 5000 bytes are left.
    EXPECT_EQ(MFile::ReadChunk(p("rec.wav"), 0, count, buf, -1, false), 0);
    EXPECT_EQ(buf, data.left(3200));
    count = 3200;
    EXPECT_EQ(MFile::ReadChunk(p("rec.wav"), 3200, count, buf, -1, false), 1);
    EXPECT_EQ(count, 1800);
    EXPECT_EQ(buf, data.mid(3200));
    count = 3200;
    buf = "kept";
    // With the last argument true a short rest is not delivered: the result is still 1, but count
    // and buf stay untouched, so the caller can ask again once the file has grown.
    EXPECT_EQ(MFile::ReadChunk(p("rec.wav"), 3200, count, buf, -1, true), 1);
    EXPECT_EQ(count, 3200);
    EXPECT_EQ(buf, QByteArray("kept"));
    // At the end with the caller's number: the number is closed.
    int n = MFile::OpenFile(p("rec.wav"), 1);
    count = 3200;
    EXPECT_EQ(MFile::ReadChunk(p("rec.wav"), 5000, count, buf, n, false), 1);
    EXPECT_EQ(count, 0);
    // n keeps its value although the number is closed, which is why the next call can pass it
    // again and get -1.
    EXPECT_FALSE(MFile::IsOpen(n));
    count = 10;
    EXPECT_EQ(MFile::ReadChunk(p("rec.wav"), 0, count, buf, n, false), -1);  // the stale number fails
}

// A read that fails after ReadChunk opened the file itself: -1, the number
// is closed but stays in the table, and the next open that gets it warns.
TEST_F(MFileTest, AFailedChunkReadLeavesItsNumberForTheNextOpenToWarnAbout) {
    writeFile(p("rec.pcm"), QByteArray(100, 'r'));
    struct Case {
        int offset, count;
    };
    // A negative offset fails even when nothing is to be read, and a negative count fails even at
    // a good offset.
    for (const Case& c : {Case{-1, 10}, Case{-1, 0}, Case{0, -1}}) {
        SCOPED_TRACE(testing::Message() << c.offset << " " << c.count);
        // The log grows over the rounds, so each round looks just at the lines after this point.
        const QStringList before = logLines();
        QByteArray buf = "kept";
        int count = c.count;
        EXPECT_EQ(MFile::ReadChunk(p("rec.pcm"), c.offset, count, buf, -1, false), -1);
        EXPECT_EQ(buf, QByteArray("kept"));
        EXPECT_EQ(MFile::TrackedCount(), 1);
        const QStringList read = logLines().mid(before.size());
        ASSERT_EQ(read.size(), 1);
        // ReadChunk does not hand out the number it opened, so it is taken from the log: "OpenFile
        // Handle:7, name:..." is cut at the comma, then after the colon, giving "7".
        const QString number = read[0].section(',', 0, 0).section(':', 1);
        EXPECT_EQ(read[0], "OpenFile Handle:" + number + ", name:" + p("rec.pcm"));
        int again = MFile::OpenFile(p("next.pcm"), 2);
        EXPECT_EQ(QString::number(again), number);
        // The extra 1 skips the open line already checked above.
        EXPECT_EQ(logLines().mid(before.size() + 1),
                  (QStringList{"file warn, closed but not remove, name" + p("rec.pcm"),
                               "OpenFile Handle:" + number + ", name:" + p("next.pcm")}));
        // Clears the table again, so the count of 1 holds in the next round too.
        MFile::CloseFile(again);
        EXPECT_EQ(MFile::TrackedCount(), 0);
    }
}

// Links in a tree are removed as links: what they point to stays.
TEST_F(MFileTest, DeletingATreeRemovesItsLinksNotWhatTheyPointTo) {
    // This folder lies beside the tree. Following a link while deleting would empty it, and the
    // inner level shows whether that would go deeper.
    ASSERT_TRUE(QDir().mkpath(p("outside/inner")));
    writeFile(p("outside/keep.txt"), "k");
    writeFile(p("outside/inner/deep.txt"), "d");
    writeFile(p("lone.txt"), "l");
    ASSERT_TRUE(QDir().mkpath(p("tree/sub")));
    writeFile(p("tree/sub/own.txt"), "o");
    ASSERT_EQ(::symlink(p("outside").toUtf8().constData(), p("tree/folder-link").toUtf8().constData()), 0);
    // A second link one level down checks that the rule also holds in the recursion, not just for
    // the top folder's entries.
    ASSERT_EQ(::symlink(p("outside").toUtf8().constData(), p("tree/sub/deeper-link").toUtf8().constData()), 0);
    ASSERT_EQ(::symlink(p("lone.txt").toUtf8().constData(), p("tree/file-link").toUtf8().constData()), 0);
    EXPECT_TRUE(MFile::DeleteFolderTree(p("tree")));
    EXPECT_FALSE(QFileInfo::exists(p("tree")));
    // exists() follows links, while isSymLink() looks at the link itself and so would also notice
    // one left dangling.
    EXPECT_FALSE(QFileInfo(p("tree/folder-link")).isSymLink());
    for (const char* kept : {"outside/keep.txt", "outside/inner/deep.txt", "lone.txt"})
        EXPECT_TRUE(QFileInfo::exists(p(kept))) << kept;
}

TEST_F(MFileTest, TextFilesUseTheChineseCodePageAndCrLf) {
    QString text = QString::fromUtf8("程序 abc");
    ASSERT_TRUE(MFile::WriteTextFile(p("t.txt"), text));
    QFile f(p("t.txt"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), plat::ToAnsi(text) + "\r\n");
    // Reading does not strip the line break that writing added, so writing back what was read
    // would lengthen the file by one each time.
    EXPECT_EQ(MFile::ReadTextFile(p("t.txt")), text + "\r\n");
    EXPECT_EQ(MFile::ReadTextFile(p("created.txt")), "");
    EXPECT_TRUE(QFile::exists(p("created.txt")));  // a read creates a missing file
    // -1 means that no number is passed and the path is opened for this call.
    EXPECT_TRUE(MFile::AppendLine(p("t.txt"), "x", -1));
    QByteArray all;
    MFile::ReadAllBytes(p("t.txt"), all);
    EXPECT_EQ(all, plat::ToAnsi(text) + "\r\nx\r\n");
    // Missing parent folders are not made; the write reports failure.
    EXPECT_FALSE(MFile::WriteTextFile(p("no/such/dir/t.txt"), "x"));
}

TEST_F(MFileTest, WriteBytesOverwritesTheStartAndKeepsTheRest) {
    writeFile(p("w.bin"), "0123456789");
    // The file is not truncated: "ab" covers "01" and the other eight bytes stay.
    MFile::WriteBytes(p("w.bin"), "ab", -1);
    QByteArray all;
    MFile::ReadAllBytes(p("w.bin"), all);
    EXPECT_EQ(all, QByteArray("ab23456789"));
}

// On a number of its own a write goes where that number stands: at the start
// of a file opened binary (mode 1), at the end of one opened to append.
TEST_F(MFileTest, WritesOnAnOpenNumberFollowItsMode) {
    struct Case {
        int mode;
        // In mode 1 the two calls write "ab" and then a line break, four bytes over "0123", which
        // leaves "ab\r\n456789". In modes 2 and 0 the same four bytes land after the "9".
        const char* after;
    } cases[] = {{1, "ab\r\n456789"}, {2, "0123456789ab\r\n"}, {0, "0123456789ab\r\n"}};
    for (const Case& c : cases) {
        writeFile(p("n.bin"), "0123456789");
        int n = MFile::OpenFile(p("n.bin"), c.mode);
        MFile::WriteBytes(p("other.bin"), "ab", n);
        // An empty line writes just its line break, directly after the bytes of the previous call,
        // so the position carries over between calls on one number.
        EXPECT_TRUE(MFile::AppendLine(p("other.bin"), "", n));
        MFile::CloseFile(n);
        QByteArray all;
        MFile::ReadAllBytes(p("n.bin"), all);
        EXPECT_EQ(all, QByteArray(c.after)) << c.mode;
        EXPECT_FALSE(QFile::exists(p("other.bin"))) << "the path is not used with a number";
    }
    // 0 is a number too, one that names no open file: nothing is opened for it
    EXPECT_FALSE(MFile::AppendLine(p("zero.log"), "x", 0));
    MFile::WriteBytes(p("zero.bin"), "x", 0);
    EXPECT_FALSE(QFile::exists(p("zero.log")));
    EXPECT_FALSE(QFile::exists(p("zero.bin")));
    // Filled beforehand to show that reading an empty file clears the buffer.
    QByteArray bytes = "kept";
    MFile::ReadAllBytes(p("fresh.bin"), bytes);  // a missing file is made empty
    EXPECT_TRUE(bytes.isEmpty());
    EXPECT_TRUE(QFile::exists(p("fresh.bin")));
    EXPECT_EQ(QFileInfo(p("fresh.bin")).size(), 0);
}

TEST_F(MFileTest, FolderTreesAreMadeListedAndDeleted) {
    // The result counts the levels of the path, existing ones included: for a folder like /tmp/t,
    // two slashes plus a, b and c give 5.
    EXPECT_EQ(MFile::CreateFolderTree(p("a/b/c")), dir.path().count('/') + 3);
    EXPECT_TRUE(MFile::IsFolder(p("a/b/c")));
    writeFile(p("a/1.txt"), "1");
    writeFile(p("a/b/2.txt"), "2");
    writeFile(p("a/b/c/3.txt"), "3");
    QStringList list;
    // The result counts files alone, while the list also holds folders, marked by a trailing
    // slash. The files of a folder come before its subfolders.
    EXPECT_EQ(MFile::ListFilesRecursive(p("a"), list, true), 3);
    EXPECT_EQ(list, (QStringList{p("a/1.txt"), p("a/b/"), p("a/b/2.txt"), p("a/b/c/"), p("a/b/c/3.txt")}));
    // New names are added after what the list already holds, and that earlier entry is not
    // counted.
    QStringList filesOnly{p("before")};
    EXPECT_EQ(MFile::ListFilesRecursive(p("a/"), filesOnly, false), 3);
    EXPECT_EQ(filesOnly, (QStringList{p("before"), p("a/1.txt"), p("a/b/2.txt"), p("a/b/c/3.txt")}));
    // hidden entries are not listed by ListFolder
    writeFile(p("a/.hidden.txt"), "h");
    ASSERT_TRUE(QDir().mkpath(p("a/.hiddendir")));
    // 1 asks for folders and 0 for files, and a folder comes back without the trailing slash that
    // the recursive listing adds.
    EXPECT_EQ(MFile::ListFolder(p("a"), 1), QStringList{p("a/b")});
    EXPECT_EQ(MFile::ListFolder(p("a"), 0), QStringList{p("a/1.txt")});
    // The note in brackets is cut from the folder name, as NormalizeFolderPath does, so this lists
    // "a".
    EXPECT_EQ(MFile::ListFolder(p("a [note]"), 0), QStringList{p("a/1.txt")});
    EXPECT_FALSE(MFile::RemoveFolder(p("a/b")));  // not empty
    EXPECT_TRUE(MFile::IsFolder(p("a/b")));
    QStringList none;
    EXPECT_EQ(MFile::ListFilesRecursive(p("missing"), none, true), -1);
    // The last argument allows overwriting: without it the second copy fails because the target
    // exists.
    EXPECT_TRUE(MFile::CopyFileTo(p("a/1.txt"), p("copy.txt"), false));
    EXPECT_FALSE(MFile::CopyFileTo(p("a/1.txt"), p("copy.txt"), false));
    EXPECT_TRUE(MFile::CopyFileTo(p("a/1.txt"), p("copy.txt"), true));
    // Blanks around the path are ignored. The second call fails because the file is already gone.
    EXPECT_TRUE(MFile::KillFile("  " + p("copy.txt") + " "));
    EXPECT_FALSE(MFile::KillFile(p("copy.txt")));
    // The tree's last entry is an empty folder: it goes too.
    ASSERT_TRUE(QDir().mkpath(p("a/b/c/e/f")));
    // The hidden file and hidden folder made above must go as well, although ListFolder does not
    // show them, or the top folder could not be removed.
    EXPECT_TRUE(MFile::DeleteFolderTree(p("a")));
    EXPECT_FALSE(QFileInfo::exists(p("a")));
}

}  // namespace
