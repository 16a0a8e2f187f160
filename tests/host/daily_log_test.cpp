#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>

#include "platform/core/codec.h"
#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "tests/support/log_lines.h"

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class DailyLog : public ::testing::Test {
protected:
    QTemporaryDir dir;
    plat::VirtualLoop loop{5000, {2018, 11, 7, 23, 59, 58, 0}};
    void SetUp() override {
        plat::SetLoop(&loop);
        MMain::ResetState();
        plat::SetProgramFolderForTests(dir.path());
        QDir().mkpath(dir.path() + "/logs");
    }
    void TearDown() override {
        MMain::ResetState();
        plat::SetLoop(nullptr);
    }
    QString logs() { return dir.path() + "/logs/"; }
    // The file after a turn of the loop.
    QByteArray logged(const QString& path) {
        loop.PumpOnce();
        return readAll(path);
    }
};

TEST_F(DailyLog, NothingIsWrittenBeforeTheLogPathIsSet) {
    const QStringList beside = QDir().entryList(QDir::Files);
    modTrace::Trace({"early"});
    loop.Advance(3000);  // a new day, and the line back at Ready
    MMain::RollLogFile();
    modTrace::Trace({"still early"});
    EXPECT_TRUE(MMain::LogFilePath.isEmpty());
    EXPECT_EQ(MMain::LogFileNo, 0);
    EXPECT_TRUE(QDir(logs()).isEmpty());
    EXPECT_EQ(QDir().entryList(QDir::Files), beside);  // nor beside the process
}

// A new instance number (the robotIndex setting) moves the log at the next
// roll, the same day, into the same folder.
TEST_F(DailyLog, RollFollowsANewInstanceNumberTheSameDay) {
    MMain::InstanceNo = 2;
    MMain::LogFilePath = logs() + MMain::DailyLogName();
    modTrace::Trace({"as 2"});
    MMain::InstanceNo = 7;
    modTrace::Trace({"still in 2"});
    MMain::RollLogFile();
    EXPECT_EQ(MMain::LogFilePath, logs() + "log-7_2018-11-07.log");
    modTrace::Trace({"as 7"});
    EXPECT_EQ(LogTextsOf(readAll(logs() + "log-2_2018-11-07.log")), (QStringList{"as 2", "still in 2"}));
    EXPECT_EQ(LogTextsOf(readAll(logs() + "log-7_2018-11-07.log")), QStringList{"as 7"});
}

TEST_F(DailyLog, LineHasStampRevisionAndTabJoinedFieldsInTheChineseCodePage) {
    MMain::InstanceNo = 3;
    MMain::LogFilePath = logs() + MMain::DailyLogName();
    EXPECT_EQ(MMain::LogFilePath, logs() + "log-3_2018-11-07.log");
    modTrace::Trace({"a", 1, true});
    loop.SetLocalTime({2018, 11, 8, 0, 0, 5, 0});  // a line carries the time it was traced
    modTrace::Trace({QString::fromUtf8("程序版本:")});
    QByteArray want = "20181107 235958\t" + QByteArray::number(modTrace::Revision()) + "\ta\t1\tTrue\r\n" +
                      "20181108 000005\t" + QByteArray::number(modTrace::Revision()) + "\t" +
                      plat::ToAnsi(QString::fromUtf8("程序版本:")) + "\r\n";
    // Each line is in the file as it is traced, within the loop's turn.
    EXPECT_EQ(readAll(MMain::LogFilePath), want);
}

// Lines of any length go out whole, one write each, in the order traced.
TEST_F(DailyLog, EveryLineIsInTheFileAsSoonAsItIsTracedLongOnesToo) {
    MMain::LogFilePath = logs() + "o.log";
    const QString huge(300 * 1024, 'y');
    QStringList want;
    for (int i = 0; i < 300; ++i) want << QStringLiteral("%1 ").arg(i, 4, 10, QChar('0')) + QString(995, 'x');
    want << huge << "after it";
    for (int i = 0; i < want.size(); ++i) {
        modTrace::Trace({want[i]});
        ASSERT_EQ(LogTextsOf(readAll(MMain::LogFilePath)).size(), i + 1) << i;
    }
    EXPECT_EQ(LogTextsOf(readAll(MMain::LogFilePath)), want);
}

// Under a file-size limit (SIGXFSZ ignored, as the service ignores it) a
// line that does not fit is left out whole, never torn; a shorter line
// that still fits goes in after it.
TEST_F(DailyLog, ALineThatCannotBeWrittenWholeIsNotWrittenAtAll) {
    MMain::LogFilePath = logs() + "limit.log";
    modTrace::Trace({"first"});
    const qint64 used = QFileInfo(MMain::LogFilePath).size();
    const qint64 lineBytes = used;  // a line of about the same length fits again
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    limit.rlim_cur = static_cast<rlim_t>(used + lineBytes + 200);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    ::testing::internal::CaptureStderr();
    modTrace::Trace({QString(500, 'z')});  // past the limit: left out
    const QByteArray afterLong = readAll(MMain::LogFilePath);
    modTrace::Trace({"third"});            // fits
    const QByteArray afterShort = readAll(MMain::LogFilePath);
    modTrace::Trace({QString(500, 'w')});  // left out, told no more
    const std::string told = ::testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(afterLong.size(), used);
    EXPECT_TRUE(afterLong.endsWith("\r\n"));
    EXPECT_EQ(LogTextsOf(afterShort), (QStringList{"first", "third"}));
    EXPECT_TRUE(afterShort.endsWith("\r\n"));
    // The first failure of the file is told on standard error, once.
    EXPECT_EQ(QString::fromStdString(told), "vostrel: a line of the log " + MMain::LogFilePath + " was left out: " +
                                                QString::fromLocal8Bit(std::strerror(EFBIG)) + "\n");
}

// The end of a day's file is the one place the log is closed: the day
// change leaves every line traced before it in the old file and lets that
// file go, so a service that runs for many days holds one log file open,
// never one more per day.
TEST_F(DailyLog, TheEndOfADaysFileClosesItWithEveryLineInIt) {
    const QString folder = QFileInfo(logs()).canonicalFilePath() + "/";
    // The log files this process holds open.
    auto open = [&] {
        QStringList held;
        for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
            if (fd.symLinkTarget().startsWith(folder)) held << QFileInfo(fd.symLinkTarget()).fileName();
        return held;
    };
    MMain::LogFilePath = logs() + MMain::DailyLogName();
    for (int day = 7; day <= 11; ++day) {
        const QString name = QStringLiteral("log-0_2018-11-%1.log").arg(day, 2, 10, QChar('0'));
        SCOPED_TRACE(name.toStdString());
        modTrace::Trace({"first of " + name});
        modTrace::Trace({"last of " + name});
        EXPECT_EQ(open(), QStringList{name});
        loop.SetLocalTime({2018, 11, day + 1, 0, 0, 1, 0});
        MMain::RollLogFile();
        EXPECT_EQ(LogTextsOf(readAll(logs() + name)), (QStringList{"first of " + name, "last of " + name}));
    }
    EXPECT_EQ(open(), QStringList{"log-0_2018-11-12.log"});
}

TEST_F(DailyLog, DebugLinesOnlyInVerboseMode) {
    MMain::LogFilePath = logs() + "x.log";
    MMain::Verbose = false;
    MMain::LogDebug("quiet");
    MMain::Verbose = true;
    MMain::LogDebug("loud");
    QByteArray all = logged(MMain::LogFilePath);
    EXPECT_FALSE(all.contains("quiet"));
    EXPECT_TRUE(all.contains("\tloud\r\n"));
}

TEST_F(DailyLog, RollMovesToTheNewDaysFileOnlyWhenTheDateChanged) {
    MMain::LogFilePath = logs() + MMain::DailyLogName();
    modTrace::Trace({"before midnight"});
    MMain::RollLogFile();  // same day: nothing
    EXPECT_EQ(MMain::LogFilePath, logs() + "log-0_2018-11-07.log");
    loop.Advance(3000);
    modTrace::Trace({"after midnight, same file"});
    MMain::RollLogFile();
    EXPECT_EQ(MMain::LogFilePath, logs() + "log-0_2018-11-08.log");
    modTrace::Trace({"new day"});
    MMain::RollLogFile();
    EXPECT_EQ(MMain::LogFilePath, logs() + "log-0_2018-11-08.log");
    QByteArray old = readAll(logs() + "log-0_2018-11-07.log");
    EXPECT_TRUE(old.contains("before midnight") && old.contains("after midnight, same file"));
    QByteArray fresh = logged(logs() + "log-0_2018-11-08.log");
    EXPECT_TRUE(fresh.startsWith("20181108 000001\t"));
    EXPECT_TRUE(fresh.contains("new day") && !fresh.contains("midnight"));
}

TEST_F(DailyLog, LogThatCannotBeOpenedIsRetriedAtTheNextChangeOfFile) {
    MMain::LogFilePath = dir.path() + "/no-such-folder/log-0_2018-11-07.log";
    modTrace::Trace({"lost"});
    EXPECT_LT(MMain::LogFileNo, 0);
    loop.Advance(3000);
    QDir().mkpath(dir.path() + "/no-such-folder");
    MMain::RollLogFile();
    modTrace::Trace({"found"});
    EXPECT_GT(MMain::LogFileNo, 0);
    EXPECT_TRUE(logged(dir.path() + "/no-such-folder/log-0_2018-11-08.log").contains("\tfound\r\n"));
}

TEST_F(DailyLog, ShowMessageBeforeTheFormGivesPlainAndStampedLines) {
    MMain::LogFilePath = logs() + "m.log";
    loop.SetTick(123456);
    MMain::ShowMessage("hello");
    QList<QByteArray> lines = logged(MMain::LogFilePath).split('\n');
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith("\thello\r"));
    EXPECT_TRUE(lines[1].endsWith("\t23:59:58:456 hello\r")) << lines[1].toStdString();
    // While the service ends, only the plain line.
    MMain::Quitting = true;
    MMain::ShowMessage("late");
    const QStringList texts = LogTextsOf(logged(MMain::LogFilePath));
    EXPECT_EQ(texts.mid(texts.size() - 3), (QStringList{"hello", "23:59:58:456 hello", "late"}));
}

}  // namespace
