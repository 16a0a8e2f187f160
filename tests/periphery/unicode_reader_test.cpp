/*
 * These tests write small UTF-16 files into a temporary folder and read them back through
 * UnicodeReader line by line. They fix how a byte order mark, delimiters, odd byte counts and
 * chunk boundaries affect the lines and the reported length. They also fix the error numbers for
 * calls made in the wrong state, and check that closing or destroying a reader gives its file
 * number back.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "service/foundation/errors.h"
#include "service/foundation/mfile.h"
#include "service/foundation/unicode_reader.h"
#include "tests/support/vb_error.h"

namespace {

// Writes each 16-bit unit low byte first and adds no mark, so a test that wants one puts FF FE in
// front itself.
QByteArray utf16le(const QString& s) {
    QByteArray out;
    for (QChar c : s) {
        out.append(static_cast<char>(c.unicode() & 0xFF));
        out.append(static_cast<char>(c.unicode() >> 8));
    }
    return out;
}

class UnicodeReaderTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString write(const QByteArray& bytes, const QString& name = "t.txt") {
        QString path = dir.path() + "/" + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        // The QFile is closed as it goes out of scope on return, so the bytes are on disk before a
        // reader opens the path.
        return path;
    }
    // EOF_ is asked before each ReadLine, because reading at the end raises error 62.
    QStringList readAll(const QString& path, const QString& delim = "\r\n") {
        UnicodeReader r;
        r.OpenFile(path, delim);
        QStringList out;
        while (!r.EOF_()) out << r.ReadLine();
        return out;
    }
};

}  // namespace

TEST_F(UnicodeReaderTest, LinesByTheirDelimiter) {
    const QByteArray bom("\xFF\xFE", 2);
    // A delimiter ends a line and does not start another: "a\r\nb\r\n" gives two lines, and only a
    // further "\r\n" adds an empty third.
    struct Case { QByteArray bytes; QString delim; QStringList lines; } cases[] = {
        {bom + utf16le("abc"), "\r\n", {"abc"}},
        {utf16le("abc"), "\r\n", {"abc"}},  // no mark: from the first byte
        {utf16le(QString::fromUtf8("ÿ\r\nb")), "\r\n", {QString::fromUtf8("ÿ"), "b"}},  // FF 00 is no mark
        {QByteArray("\xFE\xFF", 2) + utf16le("a"), "\r\n", {QString(QChar(0xFFFE)) + "a"}},  // nor is FE FF
        {utf16le(QString(QChar(0xFE41)) + "a"), "\r\n", {QString(QChar(0xFE41)) + "a"}},  // nor 41 FE
        {bom + utf16le("a\r\nb\r\n"), "\r\n", {"a", "b"}},
        {bom + utf16le("a\r\nb\r\n\r\n"), "\r\n", {"a", "b", ""}},
        {bom + utf16le("\r\n"), "\r\n", {""}},
        {bom + utf16le("x|y||z"), "|", {"x", "y", "", "z"}},
        {bom + utf16le(QString::fromUtf8("中文\r\n第二行")), "\r\n", {QString::fromUtf8("中文"), QString::fromUtf8("第二行")}},
        {bom + utf16le("ab") + "c", "\r\n", {"ab"}},  // an odd last byte forms no character
    };
    for (const Case& c : cases) EXPECT_EQ(readAll(write(c.bytes), c.delim), c.lines) << c.bytes.toHex().constData();
}

TEST_F(UnicodeReaderTest, EmptyFilesAreAtTheirEnd) {
    for (const QByteArray& bytes : {QByteArray(), QByteArray("\xFF\xFE", 2)}) {
        UnicodeReader r;
        r.OpenFile(write(bytes), "\r\n");
        EXPECT_TRUE(r.IsOpen());
        EXPECT_TRUE(r.EOF_());
        // The length counts characters without the mark, so a file holding just the mark has
        // length 0.
        EXPECT_EQ(r.Length(), 0);
        EXPECT_EQ(ErrorOf([&] { r.ReadLine(); }), 62);
    }
}

TEST_F(UnicodeReaderTest, LinesAcrossChunkBoundaries) {
    // A line longer than a chunk, and a delimiter cut in two by the boundary.
    QString longLine(40000, QChar('L'));
    QString text = longLine + "\r\n";
    // The next CR is the last character of the third chunk (16,384 characters each).
    const qsizetype boundary = 3 * 16384;
    // 49152 - 1 - 40002 = 9149 filler characters put the CR at index 49151, the last of the third
    // chunk, and the LF at the start of the fourth.
    QString filler(boundary - 1 - text.size(), QChar('f'));
    text += filler + "\r\nafter\r\nend";
    ASSERT_EQ(text.indexOf("\r\nafter"), boundary - 1);
    QStringList lines = readAll(write(QByteArray("\xFF\xFE", 2) + utf16le(text)));
    EXPECT_EQ(lines, QStringList({longLine, filler, "after", "end"}));
}

TEST_F(UnicodeReaderTest, ExactlyTwoChunksEndWithTheirLastLine) {
    // 32,766 characters plus the two of the delimiter make 32,768, at two bytes each. The last
    // delimiter ends exactly with the second chunk, and the reader must see the end there without
    // offering an empty line.
    QString text = QString(32766, QChar('a')) + "\r\n";  // 65,536 bytes
    ASSERT_EQ(utf16le(text).size(), 65536);
    UnicodeReader r;
    r.OpenFile(write(QByteArray("\xFF\xFE", 2) + utf16le(text)), "\r\n");
    EXPECT_EQ(r.Length(), 32768);
    EXPECT_FALSE(r.EOF_());
    EXPECT_EQ(r.ReadLine(), QString(32766, QChar('a')));
    EXPECT_TRUE(r.EOF_());
}

TEST_F(UnicodeReaderTest, OpenCloseAndErrors) {
    UnicodeReader r;
    EXPECT_FALSE(r.IsOpen());
    EXPECT_EQ(ErrorOf([&] { r.EOF_(); }), 52);
    EXPECT_EQ(ErrorOf([&] { r.Length(); }), 52);
    EXPECT_EQ(ErrorOf([&] { r.OpenFile(dir.path() + "/missing.txt", "\r\n"); }), 53);
    EXPECT_FALSE(r.IsOpen());
    QString path = write(QByteArray("\xFF\xFE", 2) + utf16le("one\r\ntwo"));
    r.OpenFile(path, "\r\n");
    // 3 + 2 + 3 characters: the delimiter counts too.
    EXPECT_EQ(r.Length(), 8);
    // Opening an open reader is refused but does not disturb it: the read further down still gets
    // the first line.
    EXPECT_EQ(ErrorOf([&] { r.OpenFile(path, "\r\n"); }), 55);
    // An odd byte count after the mark: the half rounds to the even number.
    for (auto [bytes, length] : {std::pair{3, 2}, std::pair{5, 2}, std::pair{7, 4}}) {
        UnicodeReader odd;
        // The separate name matters: r still has t.txt open, and write would truncate it. The
        // lengths are 1.5 to 2, 2.5 to 2 and 3.5 to 4.
        odd.OpenFile(write(QByteArray("\xFF\xFE", 2) + QByteArray(bytes, 'a'), "odd.txt"), "\r\n");
        EXPECT_EQ(odd.Length(), length) << bytes;
    }
    EXPECT_EQ(r.ReadLine(), "one");
    r.CloseFile();
    EXPECT_FALSE(r.IsOpen());
    // The readers of the loop ended with their scope, so r held the last tracked file.
    EXPECT_EQ(MFile::TrackedCount(), 0);
    r.OpenFile(path, "\r\n");  // a closed reader opens again
    EXPECT_EQ(r.ReadLine(), "one");
    EXPECT_EQ(r.ReadLine(), "two");
    EXPECT_EQ(ErrorOf([&] { r.ReadLine(); }), 62);
}

TEST_F(UnicodeReaderTest, DestroyedReaderFreesItsNumber) {
    QString path = write(QByteArray("\xFF\xFE", 2) + utf16le("x"));
    // FreeFile names the next free number without taking it. The reader opened next is expected to
    // get this very number.
    int before = MFile::FreeFile();
    {
        UnicodeReader r;
        r.OpenFile(path, "\r\n");
        EXPECT_TRUE(MFile::IsOpen(before));
    }
    // The destructor alone must release the number, as CloseFile was not called.
    EXPECT_FALSE(MFile::IsOpen(before));
}
