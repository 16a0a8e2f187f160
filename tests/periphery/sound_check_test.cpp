/*
 * Tests the check that decides from the kernel's sound files whether a Realtek driver is recent
 * enough. The fixture writes codec and version files into a temporary directory that stands in for
 * the kernel's. The check reads them, traces its verdict to the log and, when it passes, leaves a
 * marker file in the program folder that lets later calls skip the work. The tests therefore
 * compare three things: the result, the marker and the log lines.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "service/foundation/errors.h"
#include "service/foundation/sound_check.h"
#include "service/host/mmain.h"
#include "tests/support/log_lines.h"
#include "tests/support/program_folder_test.h"
#include "tests/support/vb_error.h"

namespace {

// The program folder and, in `proc`, the kernel's sound information.
class SoundCheckTest : public ProgramFolderTest {
protected:
    QTemporaryDir proc;
    void SetUp() override {
        ProgramFolderTest::SetUp();
        UseTestLog();
        modSysInfo::SetSoundInfoRootForTests(proc.path());
    }
    void TearDown() override {
        modSysInfo::SetSoundInfoRootForTests({});
        ProgramFolderTest::TearDown();
    }
    void write(const QString& rel, const QByteArray& bytes) {
        QString path = proc.path() + "/" + rel;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // A card with one HDA codec of the vendor, and ALSA's version line.
    void card(int n, const QByteArray& codec, const QByteArray& driverVersion) {
        // The version file is shared by all cards and is written anew on each call. The period
        // after the version ends the sentence, so a version given as "6.0.1." stands there with
        // two.
        write(QString("card%1/codec#0").arg(n), "Codec: " + codec + "\nAddress: 0\nVendor Id: 0x10ec0892\n");
        write("version", "Advanced Linux Sound Architecture Driver Version " + driverVersion + ".\n");
    }
    QString marker() { return dir.path() + "/sound_ok.txt"; }
    QStringList logLines() { return LogLineTexts(); }
};

}  // namespace

TEST_F(SoundCheckTest, VersionsDecideAndLeaveTheMarker) {
    // The build number after "6.0.1." decides: 7999 is too old, 8000 passes, and 7999.5 passes
    // because it is rounded first. Versions that do not start that way pass as unconfirmed, and
    // only a result of false leaves no marker.
    struct Case {
        const char* codec;
        const char* version;
        bool result;
        bool marker;
        const char* trace;
    } cases[] = {
        {"Realtek ALC892", "6.0.1.7541", false, false, "声卡驱动版本太老，有可能影响通话质量，请升级驱动！"},
        {"Realtek ALC892", "6.0.1.8000", true, true, "声卡驱动版本检查正常"},
        {"Realtek ALC892", "6.0.1.7999.5", true, true, "声卡驱动版本检查正常"},  // rounds to 8000
        {"Realtek ALC269VB", "6.0.1.8400", true, true, "声卡驱动版本检查正常"},
        {"Realtek ALC892", "10.0.1.8400", true, true, "声卡驱动为未确认的版本号"},
        {"Realtek ALC892", "k6.1.0-18-amd64", true, true, "声卡驱动为未确认的版本号"},
        // A Realtek codec whose version text is too short counts as not found.
        {"Realtek ALC892", "6.0.1", true, true, "未检测到Realtek声卡驱动，无法判断驱动问题"},
        {"Realtek ALC892", "6.0.1.", true, true, "未检测到Realtek声卡驱动，无法判断驱动问题"},  // 6: too short
        {"Realtek ALC892", "6.0.1.5", false, false, "声卡驱动版本太老，有可能影响通话质量，请升级驱动！"},  // 7
        // every "6.0.1." goes before the rest is read as the build number
        {"Realtek ALC892", "6.0.1.6.0.1.8000", true, true, "声卡驱动版本检查正常"},
        {"Realtek ALC892", "6.0.1.7999", false, false, "声卡驱动版本太老，有可能影响通话质量，请升级驱动！"},
        {"Conexant CX20561", "6.0.1.7541", true, true, "未检测到Realtek声卡驱动，无法判断驱动问题"},
    };
    for (const Case& c : cases) {
        QDir(proc.path()).removeRecursively();
        QDir().mkpath(proc.path());
        // A marker left by the case before would make the check return true without looking at the
        // driver.
        QFile::remove(marker());
        // The log keeps growing over the cases, so just the lines added by this one are compared.
        qsizetype before = logLines().size();
        card(0, c.codec, c.version);
        EXPECT_EQ(modSysInfo::CheckSoundDriver(), c.result) << c.version;
        EXPECT_EQ(QFile::exists(marker()), c.marker) << c.version;
        EXPECT_EQ(logLines().mid(before), QStringList({QString::fromUtf8(c.trace)})) << c.version;
    }
}

TEST_F(SoundCheckTest, MarkerHoldsOneLineAndShortCutsTheCheck) {
    card(0, "Realtek ALC892", "6.0.1.8000");
    ASSERT_TRUE(modSysInfo::CheckSoundDriver());
    QFile f(marker());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("1\r\n"));
    f.close();
    // Now an old driver: the marker wins, nothing is traced.
    card(0, "Realtek ALC892", "6.0.1.7000");
    qsizetype before = logLines().size();
    EXPECT_TRUE(modSysInfo::CheckSoundDriver());
    EXPECT_EQ(logLines().size(), before);
}

// A failed check leaves no marker, so the second call reads the driver again and traces a second
// line.
TEST_F(SoundCheckTest, OldDriverIsCheckedAgainEveryTime) {
    card(0, "Realtek ALC892", "6.0.1.7541");
    EXPECT_FALSE(modSysInfo::CheckSoundDriver());
    EXPECT_FALSE(modSysInfo::CheckSoundDriver());
    EXPECT_EQ(logLines().size(), 2);
}

// Without any sound files the version is empty, which counts as nothing to object to.
TEST_F(SoundCheckTest, NoSoundCardPassesWithMarker) {
    EXPECT_EQ(modSysInfo::GetSoundDriverVersion(), "");
    EXPECT_TRUE(modSysInfo::CheckSoundDriver());
    EXPECT_TRUE(QFile::exists(marker()));
}

TEST_F(SoundCheckTest, VersionComesFromRealtekCodecOnAnyCard) {
    // The first card's codec is of another make, so the search has to go on to the second card.
    write("card0/codec#0", "Codec: Intel Kabylake HDMI\n");
    card(1, "Realtek ALC1220", "k6.1.0-18-amd64");
    EXPECT_EQ(modSysInfo::GetSoundDriverVersion(), "k6.1.0-18-amd64");
}

TEST_F(SoundCheckTest, BuildNumberThatIsNoNumberRaisesConversionError) {
    card(0, "Realtek ALC892", "6.0.1.abc");
    // "6.0.1.abc" is long enough to be examined, but "abc" cannot be converted to a number. The
    // error comes before the marker is written, so the next start checks again.
    EXPECT_EQ(ErrorOf([&] { modSysInfo::CheckSoundDriver(); }), 13);
    EXPECT_FALSE(QFile::exists(marker()));
}
