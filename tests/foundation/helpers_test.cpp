/*
 * Checks text encoding, Base64, Unix seconds, console output and folder lookup, partly against
 * fixed tables and partly against the system's base64 and date programs. RunProgram starts such a
 * program and hands back its output, which the tests compare with the library's own result. The
 * console handle and the environment variables belong to the whole process, so the tests that
 * change them put them back for whichever test runs next.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <unistd.h>

#include "service/foundation/console.h"
#include "service/foundation/enc64.h"
#include "service/foundation/special_folder.h"
#include "service/foundation/unix_time.h"
#include "tests/foundation/test_util.h"

namespace {

// Runs a program with arguments (no shell) and gives its standard output.
QByteArray RunProgram(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    // Both checks are non-fatal: after a timeout or a bad exit code the caller still gets whatever
    // output there is.
    EXPECT_TRUE(p.waitForFinished(10000)) << program.toStdString();
    EXPECT_EQ(p.exitCode(), 0) << program.toStdString() << " " << args.join(' ').toStdString();
    return p.readAllStandardOutput();
}

TEST(Enc64, Utf8BytesOfTexts) {
    struct Case {
        QString text;
        QByteArray bytes;
    } cases[] = {
        {QStringLiteral("abc"), QByteArray("abc")},
        {QStringLiteral("中文"), QByteArray("\xE4\xB8\xAD\xE6\x96\x87")},
        {QStringLiteral("é"), QByteArray("\xC3\xA9")},
        {QString::fromUtf16(u"\U0001F600"), QByteArray("\xF0\x9F\x98\x80")},
        {QString(QChar(0xD800)) + u'x', QByteArray("\xEF\xBF\xBDx")},
        {QString(QChar(0)), QByteArray(1, '\0')},
        // the first and last code of each length
        {QString(QChar(0x7F)) + QChar(0x80), QByteArray("\x7F\xC2\x80")},
        {QString(QChar(0x7FF)) + QChar(0x800), QByteArray("\xDF\xBF\xE0\xA0\x80")},
        {QString(QChar(0xFFFF)) + QString::fromUtf16(u"\U00010000"), QByteArray("\xEF\xBF\xBF\xF0\x90\x80\x80")},
        {QString::fromUtf16(u"\U0010FFFF"), QByteArray("\xF4\x8F\xBF\xBF")},
    };
    // In the 0xD800 row the lone surrogate has no UTF-8 form and becomes U+FFFD, the bytes EF BF
    // BD, while the x after it is kept.
    for (const Case& c : cases) EXPECT_EQ(Enc64::StringToUtf8(c.text), c.bytes) << c.text.toStdString();
    EXPECT_EQ(Enc64::StringToUtf8(QStringLiteral("电话号码")).size(), 12);  // three bytes per character
    // A text without characters raises error 9, whereas a text holding one NUL character encodes
    // to one zero byte.
    EXPECT_EQ(ErrorOf([] { (void)Enc64::StringToUtf8(QString()); }), 9);
}

TEST(Enc64, Base64OfKnownTexts) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="},
        {"file://C:/a/b.wav", "ZmlsZTovL0M6L2EvYi53YXY="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Enc64::Base64Encode(QByteArray(c.in)), QString::fromLatin1(c.out)) << c.in;
        QByteArray back;
        EXPECT_TRUE(Enc64::Base64Decode(QString::fromLatin1(c.out), back));
        EXPECT_EQ(back, QByteArray(c.in));
    }
}

TEST(Enc64, Base64AgreesWithCoreutils) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The fixed seed gives the same inputs on each run, so the index in a failure message can be
    // reproduced.
    QRandomGenerator rng(20240105);
    QList<QByteArray> inputs;
    QByteArray all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    inputs << all << Enc64::StringToUtf8(QStringLiteral("file:///录音/2024-01-05-0-10086.wav"));
    // Consecutive lengths cover the three padding cases (length modulo 3), and from 58 bytes on
    // the output is longer than the 76 digits at which base64 breaks lines by default.
    for (int len = 1; len <= 70; ++len) {
        QByteArray r(len, Qt::Uninitialized);
        for (char& ch : r) ch = static_cast<char>(rng.bounded(256));
        inputs << r;
    }
    for (int i = 0; i < inputs.size(); ++i) {
        const QString path = dir.filePath(QString::number(i));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(inputs[i]);
        // Closing flushes the buffered bytes; the child process could otherwise read an empty or
        // short file.
        f.close();
        // -w0 turns off line wrapping and the final newline, so the output can be compared whole.
        const QByteArray expected = RunProgram(QStringLiteral("base64"), {QStringLiteral("-w0"), path});
        const QString ours = Enc64::Base64Encode(inputs[i]);
        ASSERT_EQ(ours.toLatin1(), expected) << "input " << i;
        QByteArray back;
        ASSERT_TRUE(Enc64::Base64Decode(ours, back));
        EXPECT_EQ(back, inputs[i]);
    }
}

TEST(Enc64, DecoderRejectsWhatTheEncoderNeverWrites) {
    // YR== and YWJ= have correct padding but non-zero spare bits: Q is 010000 and R is 010001, so
    // YR== would also yield "a" if the last four bits were ignored.
    for (const char* bad : {"YQ=", "Y===", "====", "YQ=a", "Y!==", "YR==", "YWJ=", "YQ==YQ==", "YW Jj", "YWJj\n"}) {
        // The old content proves that a refused decode empties the output instead of leaving it as
        // it was.
        QByteArray out("stale");
        EXPECT_FALSE(Enc64::Base64Decode(QString::fromLatin1(bad), out)) << bad;
        EXPECT_TRUE(out.isEmpty()) << bad;
    }
}

TEST(UnixTime, SecondsWithoutTimeZonesAndThe32BitWrap) {
    struct Case {
        plat::LocalTime t;
        std::int32_t seconds;
    } cases[] = {
        {{1970, 1, 1, 0, 0, 0, 0}, 0},
        {{1970, 1, 2, 0, 0, 0, 0}, 86400},
        {{1969, 12, 31, 23, 59, 59, 0}, -1},
        {{1970, 1, 1, 0, 0, 0, 999}, 0},
        {{2038, 1, 19, 3, 14, 7, 0}, 2147483647},
        {{2038, 1, 19, 3, 14, 8, 0}, -2147483647 - 1},
        {{2106, 2, 7, 6, 28, 15, 0}, -1},
    };
    // The result is the second count modulo 2^32, read as signed: 03:14:08 on 2038-01-19 is second
    // 2^31 and gives -2^31, and the 2106 row is second 2^32 - 1 and gives -1. Milliseconds are cut
    // off, so 999 still gives 0.
    for (const Case& c : cases) {
        EXPECT_EQ(MunixTime::ToUnixTime(c.t), c.seconds) << c.t.year;
        EXPECT_EQ(MunixTime::ToUnixTime(rt::Date::FromLocalTime(c.t)), c.seconds) << c.t.year;
    }
}

TEST(UnixTime, AgreesWithDate) {
    const plat::LocalTime times[] = {
        {2024, 1, 5, 9, 3, 7, 0},   {2000, 2, 29, 12, 0, 0, 0}, {1999, 12, 31, 23, 59, 59, 0},
        {1901, 12, 14, 0, 0, 0, 0}, {2030, 6, 15, 18, 45, 30, 0},
    };
    for (const plat::LocalTime& t : times) {
        const QString stamp = QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                                                t.minute, t.second);
        // With -u, date reads the stamp as UTC, which matches a conversion that knows no time
        // zones.
        const QByteArray out =
            RunProgram(QStringLiteral("date"), {QStringLiteral("-u"), QStringLiteral("-d"), stamp, QStringLiteral("+%s")});
        const std::int64_t expected = out.trimmed().toLongLong();
        EXPECT_EQ(MunixTime::ToUnixTime(t), static_cast<std::int32_t>(expected)) << stamp.toStdString();
    }
}

TEST(Console, WritesAnsiBytesOnlyWithAHandle) {
    // Needs the handle to be unset at the start, which is why it is set back to 0 below.
    ASSERT_EQ(MConsole::ConsoleHandle(), 0);
    MConsole::ConsolePrint(QStringLiteral("nowhere"));  // no handle: nothing, no error

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    MConsole::SetConsoleHandle(fds[1]);
    MConsole::ConsolePrint(QStringLiteral("中a"));
    MConsole::ConsolePrint(QStringLiteral("b\r\n"));
    // Reset before the descriptor is closed, so that no later print goes to a closed or reused
    // number.
    MConsole::SetConsoleHandle(0);
    ::close(fds[1]);
    char buf[16] = {};
    // Both prints are already in the pipe and come to 6 bytes, so one read gets them together.
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    // D6 D0 is the character in GBK, not UTF-8. The literal is split because "\xD0ab" would take a
    // and b as further hex digits.
    EXPECT_EQ(QByteArray(buf, static_cast<int>(n)), QByteArray("\xD6\xD0" "ab\r\n"));
}

// Saves the three variables before each test and restores them afterwards, also when a check in
// the test has failed.
class SpecialFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // qgetenv gives an empty result both for an unset variable and for an empty one; the flag
        // keeps the two apart so TearDown can unset or set as needed.
        for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) saved_.append({v, qgetenv(v), qEnvironmentVariableIsSet(v)});
    }
    void TearDown() override {
        for (const auto& s : saved_) {
            if (s.set) qputenv(s.name, s.value);
            else qunsetenv(s.name);
        }
    }
    struct Saved {
        const char* name;
        QByteArray value;
        bool set;
    };
    QList<Saved> saved_;
};

TEST_F(SpecialFolder, XdgFoldersAndTheirDefaults) {
    using MSpecialFolder::GetSpecialFolder;
    qputenv("HOME", "/home/agent");
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(GetSpecialFolder(MSpecialFolder::CSIDL_APPDATA), QStringLiteral("/home/agent/.config"));
    EXPECT_EQ(GetSpecialFolder(MSpecialFolder::CSIDL_LOCAL_APPDATA), QStringLiteral("/home/agent/.local/share"));
    EXPECT_EQ(GetSpecialFolder(MSpecialFolder::CSIDL_PROFILE), QStringLiteral("/home/agent"));

    qputenv("XDG_CONFIG_HOME", "/srv/conf/");
    qputenv("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    // 26 and 28 are the numeric values of the two application data constants above. The trailing
    // slash of the variable is dropped.
    EXPECT_EQ(GetSpecialFolder(26), QStringLiteral("/srv/conf"));
    EXPECT_EQ(GetSpecialFolder(28), QStringLiteral("/home/agent/.local/share"));

    EXPECT_TRUE(GetSpecialFolder(9999).isEmpty());
    EXPECT_TRUE(GetSpecialFolder(-1).isEmpty());
    // With neither HOME nor the XDG variable there is no base for a default, and the answer is
    // empty rather than a relative path.
    qunsetenv("HOME");
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_TRUE(GetSpecialFolder(26).isEmpty());
}

}  // namespace
