// modPjSip: the caller number of a ring and the SIP settings file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "service/foundation/dictionary.h"
#include "service/host/mmain.h"
#include "service/telephony/modpjsip.h"
#include "tests/sip_service/sip_test_util.h"
#include "tests/support/file_mode.h"
#include "tests/support/program_folder_test.h"

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

TEST(ParseSipCaller, ReadsTheNumberOfTheRemoteInformation) {
    struct Case {
        const char* text;
        const char* number;
    };
    const Case cases[] = {
        // A display name longer than 8 characters is the number, quotes removed.
        {"\"13800138000\" <sip:13800138000@10.0.0.1>", "13800138000"},
        {"\"02112345678\" <sip:1001@10.0.0.1:5060>", "02112345678"},
        {"\"1234567\" <sip:1001@10.0.0.1>", "1234567"},  // nine characters with its quotes
        {"\"123456\" <sip:1001@10.0.0.1>", "1001"},      // eight: the address's
        // A short display name: the user part of the address.
        {"\"1001\" <sip:1001@10.0.0.1>", "1001"},
        {"\"abc\" <sip:13912345678@host;transport=udp>", "13912345678"},
        // No display name: the whole address (longer than 8 characters).
        {"<sip:1001@10.0.0.1>", "<sip:1001@10.0.0.1>"},
        // A two-word display name in quotes: nothing.
        {"\"Li Lei\" <sip:1002@10.0.0.1>", ""},
        // A single short word: nothing.
        {"1001", ""},
        {"", ""},
        // The second part without "@" after its first character, or not a sip address.
        {"\"x\" @sip:1001", ""},
        {"\"x\" <tel:1001@h>", ""},
        {"\"x\" <sip:1001>", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(modPjSip::ParseSipCaller(U(c.text)), U(c.number)) << c.text;
}

class SipSettingsTest : public ProgramFolderTest {
protected:
    void SetUp() override {
        ProgramFolderTest::SetUp();
        modPjSip::ResetForTests();
        siptest::UseFolder(dir);
    }
    void TearDown() override {
        modPjSip::ResetForTests();
        ProgramFolderTest::TearDown();
    }
    QString path() const { return dir.path() + "/config/pjsip_vr" + QString::number(MMain::InstanceNo) + ".ini"; }
    void write(const QByteArray& bytes) {
        QDir().mkpath(dir.path() + "/config");
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray read() {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
};

TEST_F(SipSettingsTest, ReadingTakesTheFirstOccurrenceAndSkipsCommentsAndOddLines) {
    struct Case {
        const char* file;
        std::int32_t port;
        const char* ip;
        bool warned = false;  // the trace says the Port is no port number
    };
    const Case cases[] = {
        {"#Port=7000\r\nPort=6001\r\nPort=6002\r\n", 6001, ""},
        {"port=6001\r\n", 5060, ""},                       // keys are case-sensitive
        {"", 5060, ""},                                    // empty file
        {"\r\n\r\nIp=10.0.0.5\r\nnonsense\r\nPort=6100", 6100, "10.0.0.5"},
        {"Ip=a=b\r\n", 5060, "a"},                         // a value stops at its own "="
        {"Port= 6001\r\n", 6001, ""},                      // blanks are kept, the number still reads
        {"Port=abc\r\n", 5060, "", true},                  // not a number: the default
        {"Port=70000\r\n", 5060, "", true},                // not a port
        {"Port=65536\r\n", 5060, "", true},
        {"Port=0\r\n", 5060, "", true},
        {"Port=65535\r\n", 65535, ""},                     // the first and the last port
        {"Port=1\r\n", 1, ""},
        {"Port=6001\nIp=1.2.3.4\n", 6001, "1.2.3.4"},      // LF ends a line as CR LF does
        {"Port=6001\r\nIp=1.2.3.4\n", 6001, "1.2.3.4"},    // both in one file
    };
    const QString warning = "pjsip settings: Port is not a port number, using\t5060";
    for (const Case& c : cases) {
        write(c.file);
        modPjSip::LoadSipConfig();
        const int warnings = siptest::CountLines(warning);
        EXPECT_EQ(modPjSip::GetSipPort(), c.port) << c.file;
        EXPECT_EQ(siptest::CountLines(warning) - warnings, c.warned ? 1 : 0) << c.file;
        EXPECT_EQ(modPjSip::GetSipIp(), U(c.ip)) << c.file;
    }
}

TEST_F(SipSettingsTest, NoFileGivesTheDefaultsAndTheFirstSaveCreatesIt) {
    modPjSip::LoadSipConfig();
    EXPECT_EQ(modPjSip::GetSipPort(), 5060);
    EXPECT_EQ(modPjSip::GetSipIp(), QString());
    EXPECT_EQ(read(), QByteArray("<missing>"));
    modPjSip::SetSipPort(6123);
    modPjSip::SaveSipConfig();
    EXPECT_EQ(read(), QByteArray("Port=6123\r\n"));
}

TEST_F(SipSettingsTest, SavingKeepsTheFileOrderThenTheNewKeys) {
    write("Other=x y\r\n#c=1\r\nPort=6001\r\n");
    modPjSip::LoadSipConfig();
    modPjSip::SetSipIp("192.168.3.4");
    modPjSip::SetSipPort(6010);
    modPjSip::SaveSipConfig();
    // Comments are not kept; new keys come after the file's.
    EXPECT_EQ(read(), QByteArray("Other=x y\r\nPort=6010\r\nIp=192.168.3.4\r\n"));
    modPjSip::LoadSipConfig();
    EXPECT_EQ(modPjSip::GetSipPort(), 6010);
    EXPECT_EQ(modPjSip::GetSipIp(), "192.168.3.4");
}

TEST_F(SipSettingsTest, TheFileIsPerInstanceInTheDataFolder) {
    MMain::InstanceNo = 2;
    EXPECT_EQ(modPjSip::SipConfigPath(), dir.path() + "/config/pjsip_vr2.ini");
    EXPECT_TRUE(QDir(dir.path() + "/config").exists());
    // Another data folder (the save path) moves it.
    QTemporaryDir other;
    MMain::ConfigFolder = other.path() + "/";
    EXPECT_EQ(modPjSip::GetConfigFolder(), other.path() + "/config/");
    EXPECT_TRUE(QDir(other.path() + "/config").exists());
}

// The settings folder the service makes is its user's alone; one that is
// there already keeps its mode.
TEST_F(SipSettingsTest, AMadeSettingsFolderIsTheUsersAloneAndAFoundOneKeepsItsMode) {
    modPjSip::SaveSipConfig();
    EXPECT_EQ(testfs::Mode(dir.path() + "/config"), 0700u);
    QTemporaryDir other;
    ASSERT_TRUE(QDir().mkdir(other.path() + "/config"));
    ASSERT_EQ(::chmod(QFile::encodeName(other.path() + "/config").constData(), 0750), 0);
    MMain::ConfigFolder = other.path() + "/";
    modPjSip::SaveSipConfig();
    EXPECT_EQ(testfs::Mode(other.path() + "/config"), 0750u);
    EXPECT_TRUE(QFile::exists(modPjSip::SipConfigPath()));
}

}  // namespace
