#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <stdexcept>

#include "platform/core/codec.h"
#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "service/host/mmain.h"
#include "service/host/crash_filter.h"
#include "service/host/trace.h"
#include "service/host/trace_queue.h"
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
    // The file once the turn that traced has ended.
    QByteArray logged(const QString& path) {
        loop.PumpOnce();
        return readAll(path);
    }
    static QByteArray queued() {
        const char* data = nullptr;
        std::size_t n = modTrace::QueuedLogBytes(&data);
        return QByteArray(data, static_cast<qsizetype>(n));
    }
};

TEST_F(DailyLog, NothingIsWrittenBeforeTheLogPathIsSet) {
    modTrace::Trace({"early"});
    EXPECT_TRUE(QDir(logs()).isEmpty());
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
    // Queued during the turn, written at its end.
    EXPECT_EQ(readAll(MMain::LogFilePath), QByteArray());
    EXPECT_EQ(queued(), want);
    loop.SetLocalTime({2018, 11, 8, 0, 0, 9, 0});
    EXPECT_EQ(logged(MMain::LogFilePath), want);
    EXPECT_EQ(queued(), QByteArray());
}

// A turn that traces more than the queue holds writes out what is queued
// and goes on; a line longer than the whole queue is written at once. No
// line is dropped and the order stays.
TEST_F(DailyLog, ATurnThatOverflowsTheQueueWritesItOutAndLosesNothing) {
    MMain::LogFilePath = logs() + "o.log";
    auto text = [](int i) { return QStringLiteral("%1 ").arg(i, 4, 10, QChar('0')) + QString(995, 'x'); };
    const auto lineSize = static_cast<std::size_t>(modTrace::FormatLine({text(0)}).size() + 2);
    const int fit = static_cast<int>(modTrace::kTraceQueueBytes / lineSize);
    const int traced = fit + 7;
    for (int i = 0; i < traced; ++i) modTrace::Trace({text(i)});
    QStringList early = LogTextsOf(readAll(MMain::LogFilePath));  // as the file stands in the turn
    ASSERT_EQ(early.size(), fit);  // the full queue, written when the next line did not fit
    EXPECT_EQ(early.front(), text(0));
    EXPECT_EQ(early.back(), text(fit - 1));
    EXPECT_EQ(queued().count("\r\n"), traced - fit);

    const QString huge(static_cast<qsizetype>(modTrace::kTraceQueueBytes), 'y');
    modTrace::Trace({"before the long line"});
    modTrace::Trace({huge});
    modTrace::Trace({"after it"});
    EXPECT_EQ(queued().count("\r\n"), 1);  // only the line after it waits
    QStringList all = LogTextsOf(logged(MMain::LogFilePath));
    ASSERT_EQ(all.size(), traced + 3);
    for (int i = 0; i < traced; ++i) ASSERT_EQ(all[i], text(i)) << i;
    EXPECT_EQ(all.mid(traced), (QStringList{"before the long line", huge, "after it"}));
}

// What ends the log or the process in order writes the turn's lines first,
// into the file they were traced for.
TEST_F(DailyLog, OrderlyEndsWriteTheQueuedLinesFirst) {
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"ResetState", [] { MMain::ResetState(); }},
        {"ExitProcess",
         [] {
             modSystemExecption::SetExitProcessForTests([](int) { throw std::runtime_error("ended"); });
             EXPECT_THROW(modSystemExecption::ExitProcess(0), std::runtime_error);
             modSystemExecption::SetExitProcessForTests({});
         }},
        {"RollLogFile on a new day",
         [this] {
             loop.SetLocalTime({2018, 11, 8, 0, 0, 1, 0});
             MMain::RollLogFile();
             modTrace::Trace({"new day"});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MMain::ResetState();
        loop.SetLocalTime({2018, 11, 7, 23, 59, 58, 0});
        MMain::LogFilePath = logs() + MMain::DailyLogName();
        const QString path = MMain::LogFilePath;
        QFile::remove(path);
        modTrace::Trace({QString::fromLatin1(c.name)});
        c.end();
        EXPECT_EQ(LogTextsOf(readAll(path)), QStringList{QString::fromLatin1(c.name)});
    }
    // The new day's line went to the new day's file, at the end of its turn.
    const QString newDay = logs() + "log-0_2018-11-08.log";
    EXPECT_EQ(LogTextsOf(readAll(newDay)), QStringList());
    EXPECT_EQ(LogTextsOf(logged(newDay)), QStringList{"new day"});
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
}

}  // namespace
