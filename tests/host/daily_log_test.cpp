#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "platform/core/codec.h"
#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"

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
    modTrace::Trace({QString::fromUtf8("程序版本:")});
    QByteArray want = "20181107 235958\t" + QByteArray::number(modTrace::Revision()) + "\ta\t1\tTrue\r\n" +
                      "20181107 235958\t" + QByteArray::number(modTrace::Revision()) + "\t" +
                      plat::ToAnsi(QString::fromUtf8("程序版本:")) + "\r\n";
    EXPECT_EQ(readAll(MMain::LogFilePath), want);
}

TEST_F(DailyLog, DebugLinesOnlyInVerboseMode) {
    MMain::LogFilePath = logs() + "x.log";
    MMain::Verbose = false;
    MMain::LogDebug("quiet");
    MMain::Verbose = true;
    MMain::LogDebug("loud");
    QByteArray all = readAll(MMain::LogFilePath);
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
    QByteArray fresh = readAll(logs() + "log-0_2018-11-08.log");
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
    EXPECT_TRUE(readAll(dir.path() + "/no-such-folder/log-0_2018-11-08.log").contains("\tfound\r\n"));
}

TEST_F(DailyLog, ShowMessageBeforeTheFormGivesPlainAndStampedLines) {
    MMain::LogFilePath = logs() + "m.log";
    loop.SetTick(123456);
    MMain::ShowMessage("hello");
    QList<QByteArray> lines = readAll(MMain::LogFilePath).split('\n');
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith("\thello\r"));
    EXPECT_TRUE(lines[1].endsWith("\t23:59:58:456 hello\r")) << lines[1].toStdString();
}

}  // namespace
