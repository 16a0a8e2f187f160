// The main form's SIP side with the built libpjsip_vr.so, against kamailio
// and baresip started here on 127.0.0.1: the device account registers, a
// call dials, connects and ends with its state reports, and a refused
// password takes the line to NoRington.
#include <gtest/gtest.h>

// First: its members are named like a keyword of Qt's.
#include "tests/sip_library/peers.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "service/client_server/client_texts.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/telephony/cpjsip.h"
#include "service/telephony/modpjsip.h"
#include "tests/host_form/qt_app.h"
#include "tests/sip_service/sip_test_util.h"

namespace {

constexpr const char* kAgentPw = "agent-pw-1001";
constexpr const char* kFarPw = "far-pw-2002";

class SipServiceCalls : public siptest::FormTest {
protected:
    static sipt::Kamailio* kam;
    static sipt::Baresip* far;
    static QTemporaryDir* alsaConf;
    static std::string peersDown;  // why the peers did not start: every case fails with it

    static void SetUpTestSuite() {
        setenv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1", 1);
        alsaConf = new QTemporaryDir;
        const QString conf = alsaConf->path() + "/no-card.conf";
        QFile empty(conf);
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
        empty.close();
        setenv("ALSA_CONFIG_PATH", conf.toLocal8Bit().constData(), 1);
        kam = new sipt::Kamailio;
        far = new sipt::Baresip;
        if (!kam->Start({{"1001", kAgentPw}, {"2002", kFarPw}})) {
            peersDown = kam->Failure();
            return;
        }
        sipt::BaresipOptions o;
        o.user = "2002";
        o.password = kFarPw;
        o.kamailioPort = kam->port();
        if (!far->Start(o)) peersDown = far->Failure();
    }
    static void TearDownTestSuite() {
        delete far;
        delete kam;
        unsetenv("ALSA_CONFIG_PATH");
        delete alsaConf;
        alsaConf = nullptr;
        far = nullptr;
        kam = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(peersDown, "");
        FormTest::SetUp();
        // The program folder holds the library, as the service's does.
        ASSERT_TRUE(QFile::link(QStringLiteral(VOSTREL_BIN_DIR "/libpjsip_vr.so"), dir.path() + "/libpjsip_vr.so"));
        // As the service: a sound card is asked for, and none opens (the
        // test's ALSA configuration has no device): the null device.
        modPjSip::UseSoundCard = true;
        modPjSip::LogSip = false;
        cPjsip::SetApiForTests(nullptr);
        form = std::make_unique<FServer>();
        form->Load();
        MMain::localSipMode = false;  // an account on a SIP server
        form->mSipServer = QString::fromStdString(kam->server());
        form->mSipUserName = "1001";
        form->mSipPassword = kAgentPw;
        MMain::RtpPort = sipt::FreePort();
    }
    void TearDown() override {
        if (form && form->mPjSip) form->mPjSip->ShutDown();
        FormTest::TearDown();
    }

    // Serves the library's messages and the form's timers in step with real
    // time until `pred` holds or `ms` passed.
    bool waitFor(const std::function<bool()>& pred, int ms = 8000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            plat::DispatchPosted();
            loop.Advance(2);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

sipt::Kamailio* SipServiceCalls::kam = nullptr;
sipt::Baresip* SipServiceCalls::far = nullptr;
QTemporaryDir* SipServiceCalls::alsaConf = nullptr;
std::string SipServiceCalls::peersDown;

TEST_F(SipServiceCalls, RegistersThenCallsAndHangsUp) {
    FServer& f = *form;
    ASSERT_TRUE(f.InitDevicePjsip()) << f.txtOutput->toPlainText().toStdString();
    ASSERT_TRUE(f.mPjSip && f.mPjSip->Initialized());
    EXPECT_EQ(MMain::DeviceKind, 4);
    ASSERT_TRUE(waitFor([&] { return f.mState == 2; })) << f.txtOutput->toPlainText().toStdString();
    EXPECT_TRUE(notices().contains(ClientText::DeviceState(f.mDeviceSerial, "4", true, f.GetServiceVersion())));
    ASSERT_TRUE(waitFor([&] { return notices().contains(ClientText::CallState(2, "")); }));
    EXPECT_TRUE(f.txtOutput->toPlainText().contains(QString::fromUtf8("}已成功登录")));
    // Without a sound card the clients hear that no microphone is there.
    EXPECT_TRUE(notices().contains(ClientText::MicIn(false))) << notices().join("\n").toStdString();
    // The bound port is kept for the next start.
    modPjSip::LoadSipConfig();
    EXPECT_EQ(modPjSip::GetSipPort(), MMain::RtpPort);

    // An outgoing call: dialled, answered by the far end, hung up here.
    f.CallTo("2002");
    ASSERT_TRUE(waitFor([&] { return f.mState == 8; })) << f.txtOutput->toPlainText().toStdString();
    EXPECT_TRUE(f.mInConversation);
    ASSERT_TRUE(waitFor([&] { return notices().contains(ClientText::CallState(8, "2002")); }));
    // (A far end that answers within 50 ms of the dial event leaves only
    // the later state to report: pending state reports are replaced.)
    const QStringList n = notices();
    const int calling = int(n.indexOf(ClientText::CallState(5, "2002")));
    if (calling >= 0) {
        EXPECT_LT(calling, int(n.indexOf(ClientText::CallState(8, "2002"))));
    }
    EXPECT_TRUE(f.txtOutput->toPlainText().contains(QString::fromUtf8("正在拨打:2002")));
    f.DoHangup(false, false);
    ASSERT_TRUE(waitFor([&] { return f.mState == 2; }));
    ASSERT_TRUE(waitFor([&] { return notices().last() == ClientText::CallState(2, ""); }));
}

TEST_F(SipServiceCalls, WrongPasswordTakesTheLineToNoRington) {
    FServer& f = *form;
    f.mSipPassword = "not-the-password";
    ASSERT_TRUE(f.InitDevicePjsip());
    ASSERT_TRUE(waitFor([&] { return modPjSip::SipRegisterError; })) << f.txtOutput->toPlainText().toStdString();
    EXPECT_EQ(f.mState, 1);
    EXPECT_TRUE(f.txtOutput->toPlainText().contains(QString::fromUtf8("}登录失败，用户名或密码可能有误")));
    // While refused, Ready is not taken.
    f.SetState(2, "-1");
    EXPECT_EQ(f.mState, 1);
}

TEST_F(SipServiceCalls, ClientLoginReportsItsResult) {
    FServer& f = *form;
    const std::int32_t id = f.DoSipLogin(QString::fromStdString(kam->server()), "2002", "wrong");
    ASSERT_GE(id, 0);
    ASSERT_TRUE(waitFor([&] { return notices().contains(ClientText::SipLoginResult(id, false)); }))
        << notices().join("\n").toStdString();
    EXPECT_FALSE(modPjSip::SipRegisterError);  // the line is not the client login's business
}

}  // namespace
