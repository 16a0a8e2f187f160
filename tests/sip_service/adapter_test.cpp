// The main form's SIP side on the virtual-time loop, with the library's
// exports replaced by the test's table: the start, the device account, the
// client logins, the event handlers and the volume buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <memory>

#include "platform/core/prompter.h"

#include "service/client_server/client_texts.h"
#include "service/foundation/dictionary.h"
#include "service/foundation/sound_check.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/telephony/cpjsip.h"
#include "service/telephony/modpjsip.h"
#include "tests/host_form/qt_app.h"
#include "tests/sip_service/fake_pjsip.h"
#include "tests/sip_service/sip_test_util.h"

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

class SipAdapterTest : public siptest::FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        fakesip::Reset();
        cPjsip::SetApiForTests(fakesip::Table());
        form = std::make_unique<FServer>();
        form->Load();
    }
    void TearDown() override {
        FormTest::TearDown();
        cPjsip::SetApiForTests(nullptr);
    }

    FServer& f() { return *form; }
    // Starts the library and registers the device account (server mode).
    void registerDevice() {
        MMain::localSipMode = false;
        f().mSipServer = "127.0.0.1:5070";
        f().mSipUserName = "1001";
        f().mSipPassword = "pw";
        ASSERT_TRUE(f().InitDevicePjsip());
        ASSERT_EQ(MMain::SipAccountId, 0);
    }
    // Lets the deferred state reports go out.
    void settle() { loop.Advance(100); }
    bool shown(const QString& text) { return f().txtOutput->toPlainText().contains(text); }
    void post(std::int32_t acc, std::int32_t type, std::int32_t call, std::int32_t code, const QByteArray& text = {}) {
        siptest::Post(f().hWnd(), acc, type, call, code, text);
    }
};

TEST_F(SipAdapterTest, StartKeepsThePortAndFailsWithStateSevenFalse) {
    MMain::InstanceNo = 2;
    MMain::RtpPort = 6050;
    ASSERT_TRUE(f().InitPjsip());
    EXPECT_TRUE(f().SipLibReady);
    EXPECT_EQ(fakesip::S().Named("Init").value(0), "Init 6050 -1 -1 0");
    QFile ini(dir.path() + "/config/pjsip_vr2.ini");
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    EXPECT_EQ(ini.readAll(), QByteArray("Port=6050\r\n"));
    EXPECT_TRUE(shown(U("pjsip初始化成功，本地SIP端口:6050")));
    EXPECT_TRUE(shown(U("pjsip日志已开启")));
    // Running already: nothing more.
    EXPECT_TRUE(f().InitPjsip());
    EXPECT_EQ(fakesip::S().Named("Init").size(), 1);

    // A new start without a sound device.
    f().SipLibReady = false;
    fakesip::S().initResults = {3};
    EXPECT_FALSE(f().InitPjsip());
    EXPECT_FALSE(f().SipLibReady);
    const QStringList n = notices();
    ASSERT_GE(n.size(), 2);
    EXPECT_EQ(n[n.size() - 2], ClientText::MicIn(false));
    EXPECT_EQ(n.last(), ClientText::DeviceState(f().mDeviceSerial, "4", false, f().GetServiceVersion()));
    EXPECT_TRUE(shown(U("pjsip初始化失败!")));
}

// Without an rtpPort setting (0 or less) the library starts on the port the
// settings file keeps, 5060 when it keeps none; the port it bound is kept.
TEST_F(SipAdapterTest, StartPortComesFromTheSettingsFileWithoutRtpPort) {
    struct Row {
        std::int32_t rtpPort;
        const char* file;  // nullptr: none
        const char* init;
    };
    const Row rows[] = {
        {0, nullptr, "Init 5060 "},
        {0, "Port=6123\r\n", "Init 6123 "},
        {-1, "Ip=1.2.3.4\r\nPort=6124\r\n", "Init 6124 "},
        {6200, "Port=6123\r\n", "Init 6200 "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.init);
        fakesip::S().calls.clear();
        f().SipLibReady = false;
        MMain::RtpPort = r.rtpPort;
        QFile::remove(dir.path() + "/config/pjsip_vr0.ini");
        if (r.file) {
            QDir().mkpath(dir.path() + "/config");
            QFile ini(dir.path() + "/config/pjsip_vr0.ini");
            ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
            ini.write(r.file);
        }
        modPjSip::LoadSipConfig();
        ASSERT_TRUE(f().InitPjsip());
        EXPECT_TRUE(fakesip::S().Named("Init").value(0).startsWith(r.init)) << fakesip::S().Named("Init").value(0).toStdString();
        EXPECT_EQ(modPjSip::GetSipPort(), fakesip::S().Named("Init").value(0).split(' ').value(1).toInt());
    }
}

TEST_F(SipAdapterTest, DeviceAccountRegistersWithTheGivenSettings) {
    registerDevice();
    EXPECT_EQ(MMain::DeviceKind, 4);
    EXPECT_EQ(fakesip::S().Named("Register"), QStringList{"Register 127.0.0.1:5070 1001 pw"});
    EXPECT_TRUE(shown(U("pjsip已成功提交登录请求，服务器Ip:127.0.0.1:5070，用户名:1001, 帐户:{0}")));
    // A second set-up logs the old account out first and clears the refusal.
    modPjSip::SipRegisterError = true;
    f().mSipUserName.clear();
    MMain::InstanceNo = 3;
    ASSERT_TRUE(f().InitDevicePjsip());
    EXPECT_FALSE(modPjSip::SipRegisterError);
    EXPECT_EQ(fakesip::S().Named("Logout"), QStringList{"Logout 0"});
    EXPECT_EQ(fakesip::S().Named("Register").last(), "Register 127.0.0.1:5070 1003 pw");
    EXPECT_EQ(MMain::SipAccountId, 1);
    EXPECT_TRUE(shown(U("pjsip帐户已登出,帐户:{0}")));
    EXPECT_TRUE(shown(U("pjsip采用坐席帐户模式")));
}

// The device account's user and password (server mode): an account of
// none is the instance's own number; an empty password registers with the
// default one, and under round robin that line is ready at once, without
// waiting for the registration's result.
TEST_F(SipAdapterTest, DeviceAccountUserPasswordAndRoundRobin) {
    struct Row {
        const char* user;
        const char* password;
        bool roundRobin;
        const char* registers;
        const char* modeShown;  // nullptr: none
        bool readyAtOnce;
    };
    const Row rows[] = {
        {"", "", true, "Register 127.0.0.1:5070 1000 D654321", "pjsip采用轮拨模式", true},
        {"", "", false, "Register 127.0.0.1:5070 1000 D654321", "pjsip采用坐席帐户模式", false},
        {"", "own", true, "Register 127.0.0.1:5070 1000 own", "pjsip采用轮拨模式", false},
        {"1005", "", true, "Register 127.0.0.1:5070 1005 D654321", nullptr, true},
        {"1005", "", false, "Register 127.0.0.1:5070 1005 D654321", nullptr, false},
        {"1005", "pw", false, "Register 127.0.0.1:5070 1005 pw", nullptr, false},
    };
    MMain::localSipMode = false;
    f().SessionConfig->Item(rt::Value("defaultSipPassword"), rt::Value("D654321"));
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.user) + "/" + r.password + (r.roundRobin ? " round robin" : ""));
        fakesip::S().calls.clear();
        f().txtOutput->clear();
        f().mState = 1;
        f().roundRobin = r.roundRobin;
        f().mSipServer = "127.0.0.1:5070";
        f().mSipUserName = U(r.user);
        f().mSipPassword = U(r.password);
        const int before = notices().size();
        ASSERT_TRUE(f().InitDevicePjsip());
        settle();
        EXPECT_EQ(fakesip::S().Named("Register"), QStringList{U(r.registers)});
        if (r.modeShown) {
            EXPECT_TRUE(shown(U(r.modeShown)));
        } else {
            EXPECT_FALSE(shown(U("pjsip采用")));
        }
        const QStringList fresh = notices().mid(before);
        EXPECT_EQ(fresh.contains(ClientText::DeviceState(f().mDeviceSerial, "4", true, f().GetServiceVersion())),
                  r.readyAtOnce)
            << fresh.join("\n").toStdString();
        EXPECT_EQ(f().mState == 2, r.readyAtOnce);
        EXPECT_EQ(shown(U("软电话控制已开启")), r.readyAtOnce);
    }
}

TEST_F(SipAdapterTest, OldSoundDriverAsksWithAWarningAndTheAnswerDecides) {
    // An HDA codec of the vendor with a driver too old for the check.
    QTemporaryDir proc;
    const auto write = [&](const QString& rel, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(proc.path() + "/" + rel).path());
        QFile file(proc.path() + "/" + rel);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write("card0/codec#0", "Codec: Realtek ALC892\nAddress: 0\nVendor Id: 0x10ec0892\n");
    write("version", "Advanced Linux Sound Architecture Driver Version 6.0.1.7541.\n");
    modSysInfo::SetSoundInfoRootForTests(proc.path());
    struct Case {
        int answer;
        bool result;
        bool marker;
    };
    const Case cases[] = {{plat::IDNO, false, false}, {plat::IDCANCEL, true, false}, {plat::IDYES, true, true}};
    std::vector<plat::Prompt> asked;
    MMain::localSipMode = false;
    f().mSipServer = "127.0.0.1:5070";
    f().mSipUserName = "1001";
    for (const Case& c : cases) {
        plat::SetPromptHandler([&](const plat::Prompt& p) {
            asked.push_back(p);
            return c.answer;
        });
        EXPECT_EQ(f().InitDevicePjsip(), c.result) << c.answer;
        EXPECT_EQ(QFile::exists(dir.path() + "/sound_ok.txt"), c.marker) << c.answer;
    }
    plat::SetPromptHandler({});
    modSysInfo::SetSoundInfoRootForTests({});
    ASSERT_EQ(asked.size(), 3u);
    for (const plat::Prompt& p : asked) {
        EXPECT_EQ(p.icon, plat::MB_ICONWARNING);
        EXPECT_EQ(p.buttons, plat::MB_YESNOCANCEL);
        EXPECT_EQ(p.defaultAnswer, plat::IDNO);
        EXPECT_TRUE(p.text.startsWith(U("声卡驱动检测异常"))) << p.text.toStdString();
    }
}

TEST_F(SipAdapterTest, RefusedRegistrationRequestFailsTheDevice) {
    MMain::localSipMode = false;
    f().mSipServer = "127.0.0.1:5070";
    f().mSipUserName = "1001";
    fakesip::S().registerResult = 171039;
    EXPECT_FALSE(f().InitDevicePjsip());
    EXPECT_LT(MMain::SipAccountId, 0);
    EXPECT_TRUE(shown(U("pjsip注册失败，服务器Ip:127.0.0.1:5070")));
    EXPECT_EQ(notices().last(), ClientText::DeviceState(f().mDeviceSerial, "4", false, f().GetServiceVersion()));
}

TEST_F(SipAdapterTest, LocalModeWithAnUnreachableServerMakesNoRegistration) {
    MMain::localSipMode = true;
    f().mSipServer = "127.0.0.1";  // nothing listens on port 80 here
    f().mSipUserName = "1001";
    EXPECT_FALSE(f().InitDevicePjsip());
    EXPECT_TRUE(fakesip::S().Named("Register").isEmpty());
    EXPECT_TRUE(shown(U("pjsip注册失败，无法访问设备服务器，服务器Ip:127.0.0.1")));
    // The four-character account beginning with 10 is its own password.
    EXPECT_EQ(f().mSipPassword, "1001");
}

TEST_F(SipAdapterTest, OverrideAccountComesFromTheSettings) {
    struct Case {
        const char* overrideServer;  // the sipOverrideServer setting
        bool result;
        QStringList registers;
    };
    const Case cases[] = {
        {"127.0.0.9:5090", true, {"Register 127.0.0.9:5090 8001 A123456"}},
        // No override server: the account's own server is not used for it.
        {"", false, {}},
    };
    MMain::OptSa = "8001";
    MMain::localSipMode = false;
    f().SessionConfig->Item(rt::Value("sipOverridePassword"), rt::Value("A123456"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.overrideServer);
        fakesip::S().calls.clear();
        MMain::SipAccountId = -1;
        f().txtOutput->clear();
        const qsizetype noticesBefore = notices().size();
        f().SessionConfig->Item(rt::Value("sipOverrideServer"), rt::Value(c.overrideServer));
        f().mSipServer = "10.0.0.1";
        EXPECT_EQ(f().InitDevicePjsip(), c.result);
        EXPECT_EQ(fakesip::S().Named("Register"), c.registers);
        EXPECT_EQ(shown(U("pjsip注册失败，--sa=帐户没有服务器，请配置设置sipOverrideServer")), !c.result);
        EXPECT_FALSE(shown(U("pjsip注册失败，服务器Ip:")));
        const QStringList n = notices();
        if (c.result) {
            EXPECT_EQ(MMain::SipAccountId, 0);
            EXPECT_EQ(n.size(), noticesBefore);
        } else {
            EXPECT_EQ(MMain::SipAccountId, -1);
            ASSERT_EQ(n.size(), noticesBefore + 1);
            EXPECT_EQ(n.last(), ClientText::DeviceState(f().mDeviceSerial, "4", false, f().GetServiceVersion()));
        }
    }
}

TEST_F(SipAdapterTest, RegisterThatRaisesAnErrorIsMadeOnceMore) {
    struct Case {
        int raises;  // how many Register calls in a row raise an error
        bool result;
        int calls;   // Register calls made
        std::int32_t account;
    };
    const Case cases[] = {{0, true, 1, 1}, {1, true, 2, 1}, {2, false, 2, -1}, {3, false, 2, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raises);
        fakesip::Reset();
        f().SipLibReady = false;
        MMain::SipAccountId = -1;
        registerDevice();  // account 0: the old id that a failure must not leave behind
        f().txtOutput->clear();
        fakesip::S().calls.clear();
        fakesip::S().registerRaises = c.raises;
        EXPECT_EQ(f().InitDevicePjsip(), c.result);
        EXPECT_EQ(fakesip::S().Named("Logout"), QStringList{"Logout 0"});
        EXPECT_EQ(fakesip::S().Named("Register"),
                  QStringList(c.calls, QStringLiteral("Register 127.0.0.1:5070 1001 pw")));
        EXPECT_EQ(MMain::SipAccountId, c.account);
        EXPECT_EQ(shown(U("pjsip注册失败，服务器Ip:127.0.0.1:5070")), !c.result);
        EXPECT_EQ(shown(U("pjsip已成功提交登录请求，服务器Ip:127.0.0.1:5070，用户名:1001, 帐户:{1}")), c.result);
        if (!c.result) {
            EXPECT_EQ(notices().last(),
                      ClientText::DeviceState(f().mDeviceSerial, "4", false, f().GetServiceVersion()));
        }
    }
}

TEST_F(SipAdapterTest, RegistrationResults) {
    registerDevice();
    // The library's account 1, answered as 2 (0 is a failed login's).
    const std::int32_t login = f().DoSipLogin("127.0.0.1:5070", "2002", "x");
    ASSERT_EQ(login, 2);
    f().SipLoginAnswered(login);
    struct Case {
        std::int32_t stateBefore;
        bool loginAccount;
        std::int32_t code;
        std::int32_t stateAfter;
        bool registerError;
        const char* shownText;  // nullptr: nothing new shown
        const char* notice;     // "login:true", "login:false", "ready", or nullptr
    };
    const Case cases[] = {
        {2, false, 403, 1, true, "}登录失败，用户名或密码可能有误", nullptr},
        {2, true, 407, 2, false, "}登录失败，用户名或密码可能有误", "login:false"},
        // Every failure of the client's account is its answer, and only
        // that: the rows of one account are its attempt and its retries.
        {2, true, 401, 2, false, "其他sip注册登录异常, 代码:401", "login:false"},
        {2, true, 403, 2, false, "}登录失败，用户名或密码可能有误", "login:false"},
        {7, true, 404, 7, false, "其他sip注册登录异常, 代码:404", "login:false"},
        {2, true, 408, 2, false, "返回408超时，很可能是临时断网", "login:false"},
        {8, true, 408, 8, false, "通话中返回408超时，可能是媒体连接后带宽或设备cpu占用较大，忽略此错误号", "login:false"},
        {0, true, 503, 0, false, "其他sip注册登录异常, 代码:503", "login:false"},
        {2, false, 401, 1, false, "其他sip注册登录异常, 代码:401", nullptr},
        {0, false, 200, 2, false, "}已成功登录", "ready"},
        {1, false, 200, 2, false, "}已成功登录", "ready"},
        {2, false, 200, 2, false, "}已成功登录", "ready"},
        {7, false, 200, 2, false, "}已成功登录", "ready"},
        {5, false, 200, 5, false, nullptr, nullptr},
        {1, true, 200, 1, false, "}已成功登录", "login:true"},
        {7, true, 200, 7, false, "}已成功登录", "login:true"},
        {8, false, 200, 8, false, nullptr, nullptr},
        // A client's login is answered in a call too; the line stays.
        {8, true, 200, 8, false, "}已成功登录", "login:true"},
        {5, true, 200, 5, false, "}已成功登录", "login:true"},
        {2, false, 408, 2, false, "返回408超时，很可能是临时断网", nullptr},
        {8, false, 408, 8, false, "通话中返回408超时，可能是媒体连接后带宽或设备cpu占用较大，忽略此错误号", nullptr},
        {2, false, 503, 1, false, "其他sip注册登录异常, 代码:503", nullptr},
    };
    for (const Case& c : cases) {
        modPjSip::SipRegisterError = false;
        f().mState = c.stateBefore;
        f().txtOutput->clear();
        const int before = notices().size();
        const std::int32_t acc = c.loginAccount ? login : 0;
        post(c.loginAccount ? FServer::LibraryAccountId(login) : 0, 9, 0, c.code, "status");
        settle();
        const std::string what = std::to_string(c.stateBefore) + "/" + std::to_string(c.code) + (c.loginAccount ? " login" : "");
        EXPECT_EQ(f().mState, c.stateAfter) << what;
        EXPECT_EQ(modPjSip::SipRegisterError, c.registerError) << what;
        if (c.shownText) {
            EXPECT_TRUE(shown(U(c.shownText))) << what;
        } else {
            EXPECT_TRUE(f().txtOutput->toPlainText().isEmpty()) << what;
        }
        const QStringList fresh = notices().mid(before);
        const QString n = c.notice ? QString(c.notice) : QString();
        if (n == "login:true" || n == "login:false") {
            EXPECT_EQ(fresh, QStringList{ClientText::SipLoginResult(acc, n == "login:true")}) << what;
        } else if (n == "ready") {
            ASSERT_FALSE(fresh.isEmpty()) << what;
            EXPECT_EQ(fresh.first(), ClientText::DeviceState(f().mDeviceSerial, "4", true, f().GetServiceVersion()));
            EXPECT_EQ(fresh.last(), ClientText::CallState(2, ""));
        } else if (c.stateAfter == c.stateBefore) {
            EXPECT_TRUE(fresh.isEmpty()) << what << ": " << fresh.join("|").toStdString();
        }
    }
}

// A time-out of the device account's first REGISTER is only shown: the
// library's retry a minute later brings the line to Ready, nothing before it
// does.
TEST_F(SipAdapterTest, ARegistrationTimeOutWaitsForTheLibrarysRetry) {
    registerDevice();
    loop.Advance(1000);
    const int state = f().mState;
    ASSERT_NE(state, 2);
    f().txtOutput->clear();
    const int registers = static_cast<int>(fakesip::S().Named("Register").size());
    const int before = static_cast<int>(notices().size());
    post(0, 9, 0, 408, "Request Timeout");
    EXPECT_TRUE(shown(U("返回408超时，很可能是临时断网")));
    loop.Advance(61000);
    EXPECT_EQ(fakesip::S().Named("Register").size(), registers);
    EXPECT_EQ(f().mState, state);
    EXPECT_TRUE(notices().mid(before).isEmpty()) << notices().mid(before).join("|").toStdString();
    // The retry's answer.
    post(0, 9, 0, 200, "OK");
    loop.Advance(1000);
    const QStringList fresh = notices().mid(before);
    ASSERT_GE(fresh.size(), 2) << fresh.join("|").toStdString();
    EXPECT_EQ(fresh.first(), ClientText::DeviceState(f().mDeviceSerial, "4", true, f().GetServiceVersion()));
    EXPECT_EQ(fresh.last(), ClientText::CallState(2, ""));
    EXPECT_EQ(f().mState, 2);
    EXPECT_TRUE(shown(U("软电话控制已开启")));
}

TEST_F(SipAdapterTest, RingReportsTheCaller) {
    registerDevice();
    struct Case {
        const char* remote;
        const char* caller;  // nullptr: back to Ready without ringing
    };
    const Case cases[] = {
        {"\"13800138000\" <sip:13800138000@127.0.0.1>", "13800138000"},
        {"\"unknown\" <sip:unknown@127.0.0.1>", "00000000000"},
        {"\"x\" <sip:12345@127.0.0.1>", "00000000000"},
        {"\"x\" <sip:123456@127.0.0.1>", "123456"},
        {"\"Li Lei\" <sip:1002@127.0.0.1>", nullptr},
    };
    for (const Case& c : cases) {
        f().mState = 2;
        f().mIncomingNumber.clear();
        f().mAnswered = true;  // no missed-call line in between
        const int before = notices().size();
        post(0, 1, 7, 0, c.remote);
        settle();
        EXPECT_EQ(f().mSipCallId, 7);
        const QStringList fresh = notices().mid(before);
        if (c.caller) {
            EXPECT_EQ(f().mState, 5) << c.remote;
            EXPECT_EQ(f().mIncomingNumber, U(c.caller));
            // 6 goes out from the caller's report, 5 from the state change.
            EXPECT_EQ(fresh, (QStringList{ClientText::Ringing(U(c.caller)), ClientText::CallState(5, U(c.caller))}))
                << c.remote;
        } else {
            EXPECT_EQ(f().mState, 2);
            EXPECT_TRUE(fresh.isEmpty()) << fresh.join("|").toStdString();
        }
        f().mState = 5;
        f().mAnswered = true;
        f().DoSetReady();
        settle();
    }
}

TEST_F(SipAdapterTest, FailedCallsAreReportedUnlessBusyCameLate) {
    registerDevice();
    struct Case {
        std::int32_t reason;
        std::int32_t msAfterDial;
        bool reported;
    };
    const Case cases[] = {{486, 500, true}, {486, 2999, true}, {486, 3000, false}, {486, 9000, false},
                          {404, 9000, true}, {503, 10, true}};
    for (const Case& c : cases) {
        f().mState = 2;
        f().mOutgoingNumber = "13800138000";
        f().DoCall();  // the library takes the call: state 5 without a report
        post(0, 2, 3, 1, "CALLING");
        EXPECT_EQ(f().mState, 5);
        loop.Advance(std::uint32_t(c.msAfterDial));
        const int before = notices().size();
        post(0, 2, 3, c.reason, "DISCONNCTD");
        settle();
        const QStringList fresh = notices().mid(before);
        const QString failed = ClientText::CallFailed(c.reason);
        EXPECT_EQ(fresh.contains(failed), c.reported) << c.reason << " after " << c.msAfterDial;
        EXPECT_EQ(f().mState, 2);
        EXPECT_TRUE(f().mSipCallFailed);
        if (c.reason == 486 && !c.reported) {
            EXPECT_TRUE(shown(U("呼叫已断开，错误号:486")));
        }
    }
    EXPECT_EQ(fakesip::S().Named("MakeCall").value(0), "MakeCall 0 sip:13800138000@127.0.0.1:5070");
}

// A call the library cannot start (no socket for its audio, say) ends as a
// failed call does: onCallFailed, and the line back to Ready.
TEST_F(SipAdapterTest, ACallTheLibraryCannotStartIsReportedAsFailed) {
    registerDevice();
    fakesip::S().makeCallResult = 120024;  // too many open files
    f().mState = 2;
    const int before = notices().size();
    f().CallTo("13800138000");
    settle();
    const QStringList fresh = notices().mid(before);
    EXPECT_TRUE(fresh.contains(ClientText::CallFailed(500))) << fresh.join("\n").toStdString();
    EXPECT_EQ(f().mState, 2);
    EXPECT_EQ(fresh.last(), ClientText::CallState(2, "")) << fresh.join("\n").toStdString();
}

TEST_F(SipAdapterTest, OutgoingCallConnectsAndEnds) {
    registerDevice();
    f().mState = 2;
    f().CallTo("13800138000");
    post(0, 2, 3, 1, "CALLING");
    settle();
    EXPECT_EQ(f().mState, 5);
    post(0, 2, 3, 180, "EARLY");
    post(0, 2, 3, 5, "CONFIRMED");  // server mode: connected at confirmation
    settle();
    EXPECT_EQ(f().mState, 8);
    EXPECT_TRUE(f().mInConversation);
    const int before = notices().size();
    post(0, 2, 3, 200, "DISCONNCTD");
    settle();
    EXPECT_EQ(f().mState, 2);
    EXPECT_EQ(notices().mid(before).last(), ClientText::CallState(2, ""));
    // The microphone and speaker links followed the call.
    const QStringList links = fakesip::S().Named("ConnectMic") + fakesip::S().Named("ConnectSpk");
    EXPECT_TRUE(links.contains("ConnectMic -1"));
    EXPECT_TRUE(links.contains("ConnectMic 0"));
    EXPECT_TRUE(links.contains("ConnectSpk -1"));
}

// The handlers' trace lines through a call out, a failed call and a call in.
TEST_F(SipAdapterTest, HandlersWriteTheirTraceLines) {
    registerDevice();
    EXPECT_EQ(siptest::CountLines("InitDevicePjsip"), 1);
    struct Row {
        std::int32_t type, call, code;
        const char* text;
        const char* line;  // a line this event writes
    };
    const Row rows[] = {
        {2, 3, 1, "CALLING", "OnDial:call id is 3"},
        {2, 3, 5, "CONFIRMED", "OnConnected"},
        {2, 3, 200, "DISCONNCTD", "OnDisConnected"},
        {2, 4, 1, "CALLING", "OnDial:call id is 4"},
        {2, 4, 486, "DISCONNCTD", "OnFailConnected"},
        {1, 7, 0, "\"13800138000\" <sip:13800138000@127.0.0.1>", "OnRing\t13800138000"},
        {4, 7, '5', "", "onDTMF\t5"},
    };
    for (const Row& r : rows) {
        if (r.type == 2 && r.code == 1) {
            f().mState = 2;
            f().CallTo("13800138000");
        }
        const int before = siptest::CountLines(U(r.line));
        post(0, r.type, r.call, r.code, QByteArray(r.text));
        settle();
        EXPECT_EQ(siptest::CountLines(U(r.line)), before + 1) << r.line;
    }
    EXPECT_EQ(siptest::LogTexts().filter(QRegularExpression("^callfailed timer\t\\d+$")).size(), 1);
}

// A connected call moves the line into the conversation only from the
// states of a call being made or taken (2, 4, 5, 6); a dial that follows a
// failed call returns the line to Ready without linking the speaker.
TEST_F(SipAdapterTest, ConnectedAndDialDependOnTheLinesState) {
    registerDevice();
    struct Row {
        int state;
        bool conversation;
    };
    // (From 2 the conversation itself refuses: the line is Ready.)
    for (const Row& r : {Row{0, false}, Row{1, false}, Row{2, false}, Row{4, true}, Row{5, true}, Row{6, true},
                         Row{7, false}}) {
        SCOPED_TRACE(r.state);
        f().mState = r.state;
        f().mInConversation = false;
        f().mOutgoingNumber = "13800138000";
        f().txtOutput->clear();
        post(0, 2, 9, 5, "CONFIRMED");
        EXPECT_EQ(f().mSipCallId, 9);
        EXPECT_EQ(f().mState, r.conversation ? 8 : r.state);
        EXPECT_EQ(f().mInConversation, r.conversation);
        EXPECT_EQ(shown(U("开始新通话")), r.conversation);
        f().mState = 8;
        f().DoSetReady();
        settle();
    }
    // An early call is the one a hang-up goes to.
    post(0, 2, 6, 180, "EARLY");
    EXPECT_EQ(f().mSipCallId, 6);
    for (bool failed : {false, true}) {
        SCOPED_TRACE(failed);
        f().mState = 2;
        f().CallTo("13800138000");
        ASSERT_EQ(f().mState, 5);
        f().mSipCallFailed = failed;
        fakesip::S().calls.clear();
        post(0, 2, 3, 1, "CALLING");
        settle();
        EXPECT_EQ(fakesip::S().Named("ConnectSpk").contains("ConnectSpk -1"), !failed);
        EXPECT_EQ(f().mState, failed ? 2 : 5);
        f().DoSetReady();
        settle();
    }
}

// The library's end of a played file ends the playback at once: no fade
// (the file has ended), the player stopped, its level put back.
TEST_F(SipAdapterTest, TheEndOfAPlayedFileStopsThePlaybackWithoutAFade) {
    registerDevice();
    MMain::SipMode = true;
    f().mPlaying = true;
    f().mPlayFileName = "/tmp/prompt.wav";
    f().mFilePlayVolumn = 100;
    fakesip::S().calls.clear();
    post(-1, 6, 0, 0, "/tmp/prompt.wav");
    EXPECT_FALSE(f().mPlaying);
    QStringList play;
    for (const QString& c : fakesip::S().calls)
        if (c.contains("Play")) play << c;
    EXPECT_EQ(play, (QStringList{"StopPlay", "SetPlayLevel 100"}));
    EXPECT_TRUE(shown(U("已停止播放, 播放时长:")));
}

// Levels chosen between calls reach the library only while the links are
// up (it keeps none before): a call that connects links the microphone and
// the speaker first, then sets both levels.
TEST_F(SipAdapterTest, TheChosenLevelsAreAppliedWhenACallConnects) {
    registerDevice();
    f().SetMicVolumn(6);  // 384
    f().SetSpkVolumn(7);  // 384 on the speaker's scale
    f().SetSpkVolumn(6);  // 320
    f().mState = 2;
    f().CallTo("13800138000");
    post(0, 2, 3, 1, "CALLING");
    settle();
    const qsizetype mark = fakesip::S().calls.size();
    post(0, 2, 3, 5, "CONFIRMED");
    settle();
    ASSERT_EQ(f().mState, 8);
    QStringList media;
    for (const QString& c : fakesip::S().calls.mid(mark))
        if (c.startsWith("Connect") || c.contains("Level")) media << c;
    EXPECT_EQ(media, (QStringList{"ConnectMic -1", "ConnectSpk -1", "SetMicLevel 384", "SetSpkLevel 320"}));
}

// A fatal error is told to every client; a call that is being dialled
// (state 5) is hung up and the line returns to Ready, any other state stays.
TEST_F(SipAdapterTest, AFatalErrorIsReportedAndEndsACallBeingDialled) {
    registerDevice();
    struct Case {
        int state;
        bool ends;
    };
    for (const Case& c : {Case{5, true}, Case{8, false}, Case{6, false}, Case{2, false}}) {
        SCOPED_TRACE(c.state);
        f().mState = c.state;
        f().mOutgoingNumber = "13800138000";
        f().mInConversation = c.state == 8;
        fakesip::S().calls.clear();
        const int before = notices().size();
        f().OnFatalError(U("线路\"故障\""));
        settle();
        const QStringList sent = notices().mid(before);
        ASSERT_FALSE(sent.isEmpty());
        EXPECT_EQ(sent.first(),
                  U(R"({"type":4,"route":"onFatalError", "code":200, "body":{"msg":"线路\"故障\""}})"));
        EXPECT_EQ(fakesip::S().Named("HangUp").size(), c.ends ? 1 : 0);
        EXPECT_EQ(f().mState, c.ends ? 2 : c.state);
        // The return to Ready: the microphone notice, then state 2.
        const QStringList ready{ClientText::MicIn(true), ClientText::CallState(2, "")};
        EXPECT_EQ(sent.mid(1), c.ends ? ready : QStringList{});
    }
}

TEST_F(SipAdapterTest, HangUpErrorsReturnToReadyAfterTwoSeconds) {
    registerDevice();
    f().mState = 8;
    const std::uint32_t t0 = plat::GetTickCount();
    post(-1, 7, 1, 0, "pjsua_call_hangup() > Invalid call");
    EXPECT_GE(plat::GetTickCount() - t0, 2000u);
    EXPECT_EQ(f().mState, 2);
    // Per state, for both texts: the wait and Ready outside 0, 2 and 7.
    struct Row {
        int state;
        bool waits;
    };
    for (const char* text : {"pjsua_call_hangup() > Invalid call", "Error deleting account > Invalid value"})
        for (const Row& r : {Row{0, false}, Row{1, true}, Row{2, false}, Row{5, true}, Row{6, true}, Row{7, false}}) {
            SCOPED_TRACE(std::string(text) + " in state " + std::to_string(r.state));
            f().mState = r.state;
            const std::uint32_t t = plat::GetTickCount();
            post(-1, 7, 1, 0, text);
            EXPECT_EQ(plat::GetTickCount() - t >= 2000u, r.waits);
            if (r.waits) {
                EXPECT_EQ(f().mState, 2);
            } else {
                EXPECT_EQ(f().mState, r.state);
            }
        }
    // A call that could not be made marks the call failed; the device-id
    // text also reports the microphone missing.
    f().mSipCallFailed = false;
    const int before = notices().size();
    post(-1, 7, 1, 0, plat::ToAnsi(U("Error making call > 使用的设备标识号超出范围")));
    EXPECT_TRUE(f().mSipCallFailed);
    EXPECT_EQ(notices().mid(before), QStringList{ClientText::MicIn(false)});
    EXPECT_TRUE(siptest::LogTexts().contains(U("fuck3, unknown pjsip erorr:Error making call > 使用的设备标识号超出范围")));
}

TEST_F(SipAdapterTest, ClientLoginsStartTheLibraryFirst) {
    EXPECT_FALSE(f().SipLibReady);
    fakesip::S().nextAccount = 3;
    EXPECT_EQ(f().DoSipLogin("127.0.0.1:5070", "2002", "x"), 4);  // the client's id: the library's plus one
    EXPECT_TRUE(f().SipLibReady);
    EXPECT_TRUE(f().IsSipLoginAccount(3));
    EXPECT_TRUE(shown(U("pjsip已成功提交测试登录请求，服务器Ip:127.0.0.1:5070，用户名:2002, 帐户:{4}")));
    f().DoSipLogout(4);
    EXPECT_FALSE(f().IsSipLoginAccount(3));
    EXPECT_EQ(fakesip::S().Named("Logout"), QStringList{"Logout 3"});
    fakesip::S().registerResult = 1;
    EXPECT_EQ(f().DoSipLogin("127.0.0.1:5070", "2003", "x"), 0);
    EXPECT_TRUE(shown(U("pjsip测试登录请求失败，服务器Ip:127.0.0.1:5070，用户名:2003")));

    // When the start fails the login gives 0.
    f().SipLibReady = false;
    fakesip::S().initResults = {1, 1, 1, 1, 1};
    EXPECT_EQ(f().DoSipLogin("127.0.0.1:5070", "2002", "x"), 0);
}

// The library started only for a client's login (the device is the box)
// is shut down by the orderly stop as well.
TEST_F(SipAdapterTest, TheStopShutsTheLibraryDownAlsoForClientLoginsAlone) {
    MMain::DeviceKind = 1;
    fakesip::S().nextAccount = 2;
    ASSERT_EQ(f().DoSipLogin("127.0.0.1:5070", "2002", "x"), 3);
    ASSERT_TRUE(f().SipLibReady);
    fakesip::S().calls.clear();
    f().CloseDeviceForExit();
    EXPECT_EQ(fakesip::S().Named("Shutdown"), QStringList{"Shutdown"});
    MMain::DeviceKind = 0;
}

TEST_F(SipAdapterTest, VolumeButtons) {
    // Without the soft-phone the buttons do nothing.
    f().mMicLevel = 0;
    f().cmdMicVolmeUp->click();
    EXPECT_EQ(f().mMicLevel, 0);

    registerDevice();
    for (int i = 0; i < 10; ++i) f().cmdMicVolmeUp->click();
    EXPECT_EQ(f().mMicLevel, 10);
    EXPECT_EQ(fakesip::S().micLevel, 512);
    for (int press = 1; press <= 4; ++press) {
        f().cmdMicVolumeDown->click();
        EXPECT_EQ(fakesip::S().micLevel, press < 4 ? 512 : 384) << press;
    }
    fakesip::S().adjustMic = 256;
    fakesip::S().adjustSpk = 384;
    f().mSpkLevel = 11;
    f().cmdSpkVolumnUp->click();
    EXPECT_EQ(fakesip::S().spkLevel, 704);
    f().cmdSpkVolumeDown->click();
    f().cmdSpkVolumeDown->click();
    EXPECT_EQ(f().mSpkLevel, 10);
    EXPECT_EQ(fakesip::S().spkLevel, 576);
    EXPECT_TRUE(shown("micLevel:256, spkLevel:384"));
}

TEST_F(SipAdapterTest, ReconnectStartsANewPhone) {
    registerDevice();
    std::weak_ptr<cPjsip> old = f().mPjSip;
    f().DoSipLogin("127.0.0.1:5070", "2002", "x");
    f().ReconnectPJSip();
    EXPECT_NE(f().mPjSip.get(), nullptr);
    EXPECT_TRUE(old.expired());
    EXPECT_TRUE(f().SipLibReady);
    EXPECT_EQ(fakesip::S().Named("Shutdown").size(), 1);
    EXPECT_EQ(fakesip::S().Named("Init").size(), 2);
    // The restarted library has none of the old accounts to log out.
    EXPECT_TRUE(fakesip::S().Named("Logout").isEmpty());
    EXPECT_FALSE(f().IsSipLoginAccount(1));
}

}  // namespace

namespace {

// Failed soft-phone starts on the running form, each followed by the client's
// requests that start the phone again: the window keeps at most one SIP hook,
// its messages run down the chain once, and the client is still served.
TEST_F(SipAdapterTest, FailedStartsLeaveTheFormServingItsClients) {
    MMain::Verbose = true;  // the requests' leave lines show they were served
    MMain::localSipMode = false;
    f().mSipServer = "127.0.0.1:5070";
    PjsipApi noInit = *fakesip::Table();
    noInit.Init = nullptr;
    // Below every SIP hook: counts what reaches the form's own procedure.
    int below = 0;
    plat::Hook probe;
    probe = plat::InstallWndProc(f().hWnd(), [&](const plat::Msg& m) {
        if (m.message == 4026) ++below;
        return probe.previous(m);
    });

    auto hooks = [&] {
        int n = f().mPjSip && f().mPjSip->Hooked() ? 1 : 0;
        auto current = modPjSip::CurrentPjsip;
        if (current && current != f().mPjSip && current->Hooked()) ++n;
        return n;
    };
    int served = 0;
    auto client = [&](const QString& line) {
        f().ProcessMessage(1, line);
        loop.Advance(3000);  // deferred requests and the starts' waits
    };
    auto expectServing = [&](const std::string& where) {
        SCOPED_TRACE(where);
        EXPECT_LE(hooks(), 1);
        EXPECT_EQ(hooks() == 1, f().SipLibReady);
        below = 0;
        plat::SendMessage(f().hWnd(), 4026);
        EXPECT_EQ(below, 1);
        client(R"({"t":3})");
        EXPECT_EQ(siptest::CountLines(R"(Leave ProcessMessage, msg={"t":3})"), ++served);
    };

    struct Row {
        const char* name;
        std::deque<std::int32_t> results;  // of PjsipInit, then 0
        int api;                           // 0 the table, 1 the table without PjsipInit, 2 no library
    } rows[] = {
        {"five failed attempts", {1, 1, 1, 1, 1}, 0},
        {"no sound device (3)", {3}, 0},
        {"sound device disabled (4)", {4}, 0},
        {"PjsipInit missing", {}, 1},
        {"library missing", {}, 2},
    };
    const QString setConfig = R"({"t":4,"r":"setConfig","b":{"config":{}},"i":"s1"})";
    const QString sipLogin = R"({"t":4,"r":"sipLogin","b":{"sipUrl":"127.0.0.1:5070","userName":"2002","password":"x"},"i":"l1"})";
    const QString checkDevice = R"({"t":4,"r":"checkDevice","b":{"n":4},"i":"c1"})";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fakesip::Reset();
        fakesip::S().initResults = row.results;
        cPjsip::SetApiForTests(row.api == 0 ? fakesip::Table() : row.api == 1 ? &noInit : nullptr);
        f().SipLibReady = false;
        EXPECT_FALSE(f().InitPjsip());
        EXPECT_TRUE(shown(U("pjsip初始化失败!")));
        expectServing("after the failed start");
        for (const QString& line : {checkDevice, checkDevice, setConfig, setConfig, sipLogin, sipLogin}) {
            client(line);
            expectServing(line.toStdString());
        }
        // One after the other without a pause: the deferred check runs
        // inside the waits of the restart that follows it.
        fakesip::S().initResults = {1};
        f().ProcessMessage(1, checkDevice);
        f().ProcessMessage(1, setConfig);
        client(sipLogin);
        expectServing("checkDevice, setConfig and sipLogin at once");
        EXPECT_EQ(f().SipLibReady, row.api == 0);
        // The library runs under the phone that reports it started.
        EXPECT_EQ(fakesip::S().created, row.api == 0);
    }
    plat::RemoveWndProc(f().hWnd(), probe.token);
}

}  // namespace

namespace {

// The library's error texts that tell the form more than the error: a start
// without a sound card (the library runs on its null device) and a call
// that could not be made.
TEST_F(SipAdapterTest, ErrorTextsThatReportTheMicrophoneOrAFailedCall) {
    struct Row {
        const char* text;
        bool micMissing;  // the clients hear "micIn":false
        bool callFailed;
    } rows[] = {
        {"Error in check sound device > No usable sound device", true, false},
        {"Error making call > 使用的设备标识号超出范围", true, true},
        {"Error making call > Invalid URI", false, true},
        {"Error creating transport > Address already in use", false, false},
    };
    registerDevice();
    settle();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        f().mSipCallFailed = false;
        const int before = notices().size();
        post(-1, 7, 70060, 0, plat::ToAnsi(U(row.text)));
        settle();
        EXPECT_EQ(notices().mid(before).contains(ClientText::MicIn(false)), row.micMissing);
        EXPECT_EQ(f().mSipCallFailed, row.callFailed);
        EXPECT_TRUE(shown(U(row.text)));
    }
    // The start itself stood.
    EXPECT_TRUE(f().SipLibReady);
    EXPECT_TRUE(f().mPjSip->Initialized());
}

// Each return to Ready tells the clients of the microphone the library
// has: none while it runs on its null device (no sound card), after the
// registration and after a call alike; the next start that finds a card
// tells of one again.
TEST_F(SipAdapterTest, ReadyTellsOfTheMicrophoneTheSoundCardGives) {
    auto micNotices = [&](int from) {
        QStringList out;
        for (const QString& n : notices().mid(from))
            if (n.contains("micIn")) out << n;
        return out;
    };
    for (bool card : {false, true}) {
        SCOPED_TRACE(card ? "a sound card" : "no sound card");
        const int from = notices().size();
        if (card)
            f().ReconnectPJSip();  // a new start, and this time the library finds a card
        else
            registerDevice();
        if (!card) post(-1, 7, 70060, 0, "Error in check sound device > No usable sound device");
        post(MMain::SipAccountId, 9, 0, 200, "OK");
        settle();
        ASSERT_EQ(f().mState, 2);
        QStringList mic = micNotices(from);
        ASSERT_FALSE(mic.isEmpty());
        EXPECT_EQ(mic.last(), ClientText::MicIn(card)) << mic.join("|").toStdString();
        // A call, connected and ended by the far end.
        const int call = notices().size();
        f().CallTo("13800138000");
        post(0, 2, 3, 1, "CALLING");
        post(0, 2, 3, 5, "CONFIRMED");
        settle();
        ASSERT_EQ(f().mState, 8);
        post(0, 2, 3, 200, "DISCONNCTD");
        settle();
        ASSERT_EQ(f().mState, 2);
        EXPECT_EQ(micNotices(call), QStringList{ClientText::MicIn(card)});
        mic = micNotices(from);
        EXPECT_EQ(mic.contains(ClientText::MicIn(!card)), false) << mic.join("|").toStdString();
    }
}

}  // namespace

namespace {

// A client's hangUp ends an incoming SIP call in every state it can be in,
// also while the ring is being reported, and the line comes back to Ready.
TEST_F(SipAdapterTest, HangUpEndsAnIncomingCallInEveryState) {
    struct Row {
        const char* when;
        int stateAtHangUp;
    } rows[] = {
        {"while the ring is reported", 6},
        {"ringing", 5},
        {"in conversation", 8},
    };
    registerDevice();
    post(0, 9, 0, 200, "OK");  // registered: Ready
    settle();
    const QString hangUp = R"({"t":4,"r":"hangUp","b":{},"i":"h1"})";
    // The request arrives as the window's next message.
    int seenState = -1;
    plat::Hook client;
    client = plat::InstallWndProc(f().hWnd(), [&](const plat::Msg& m) {
        if (m.message != 5000) return client.previous(m);
        seenState = f().mState;
        f().ProcessMessage(1, hangUp);
        return plat::LRESULT(0);
    });
    fakesip::S().hangUpDisconnects = 603;  // an unanswered call is declined
    for (const Row& row : rows) {
        SCOPED_TRACE(row.when);
        ASSERT_EQ(f().mState, 2);
        f().mAnswered = true;  // no missed-call line in between
        fakesip::S().calls.clear();
        const int before = notices().size();
        plat::PostMessage(f().hWnd(), 3033, 0, 3, siptest::MakeRecord(0, 1, 4, 0, "\"13800138000\" <sip:13800138000@127.0.0.1>"));
        if (row.stateAtHangUp == 6) plat::PostMessage(f().hWnd(), 5000);  // handled inside the ring's report
        plat::DispatchPosted();
        settle();
        if (row.stateAtHangUp == 8) {
            fakesip::S().hangUpDisconnects = 200;  // a BYE
            f().DoOffhook();
            post(0, 2, 4, 5, "CONFIRMED");
            settle();
            ASSERT_EQ(f().mState, 8);
        }
        if (row.stateAtHangUp != 6) plat::PostMessage(f().hWnd(), 5000);
        plat::DispatchPosted();
        loop.Advance(3000);
        EXPECT_EQ(seenState, row.stateAtHangUp);
        EXPECT_EQ(fakesip::S().Named("HangUp").join("|").toStdString(), "HangUp 0 4 0");
        EXPECT_EQ(f().mState, 2);
        EXPECT_EQ(notices().mid(before).last().toStdString(), ClientText::CallState(2, "").toStdString());
        fakesip::S().hangUpDisconnects = 603;
    }
    plat::RemoveWndProc(f().hWnd(), client.token);
}

}  // namespace
