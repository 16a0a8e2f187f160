// The main form's SIP side with the built libpjsip_vr.so, against kamailio
// and baresip started here on 127.0.0.1: the device account registers, a
// call dials, connects and ends with its state reports, a refused password
// takes the line to NoRington, and a program started during a call holds
// none of the library's sockets.
#include <gtest/gtest.h>

// First: its members are named like a keyword of Qt's.
#include "tests/sip_library/peers.h"

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <dlfcn.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/tracer/tracer_wire.h"

#include "service/client_server/client_texts.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/host/tracer_link.h"
#include "service/telephony/cpjsip.h"
#include "service/telephony/modpjsip.h"
#include "tests/host_form/qt_app.h"
#include "tests/sip_library/audio_check.h"
#include "tests/sip_service/sip_test_util.h"

namespace {

constexpr const char* kAgentPw = "agent-pw-1001";
constexpr const char* kFarPw = "far-pw-2002";

// The inodes of the sockets process `pid` holds ("self" for this one);
// with `udpOnly`, of its UDP sockets over IPv4 alone (the library's kind).
std::set<unsigned long> SocketsOf(const QString& pid, bool udpOnly = false) {
    std::set<unsigned long> out;
    const QString folder = "/proc/" + pid + "/fd";
    for (const QString& name : QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        char link[64] = {};
        unsigned long ino = 0;
        if (::readlink(QFile::encodeName(folder + "/" + name).constData(), link, sizeof link - 1) <= 0 ||
            std::sscanf(link, "socket:[%lu]", &ino) != 1)
            continue;
        if (udpOnly) {
            int type = 0;
            sockaddr_storage a{};
            socklen_t n = sizeof type, an = sizeof a;
            const int fd = name.toInt();
            if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) != 0 || type != SOCK_DGRAM) continue;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &an) != 0 || a.ss_family != AF_INET) continue;
        }
        out.insert(ino);
    }
    return out;
}

// The audio a growing recording holds so far (8 kHz, 16-bit, one channel).
std::vector<std::int16_t> RecordedSamples(const QString& path) {
    QFile f(path);
    std::vector<std::int16_t> s;
    if (!f.open(QIODevice::ReadOnly) || f.size() <= 44) return s;
    const QByteArray data = f.readAll().mid(44);
    s.resize(static_cast<size_t>(data.size() / 2));
    std::memcpy(s.data(), data.constData(), s.size() * 2);
    return s;
}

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

// Every method reaches the library through the export of its own name: an
// export the binding misses is a call that silently never happens (a speaker
// never linked to the call, a recording never started).
TEST_F(SipServiceCalls, TheBindingTakesEveryExportOfTheLibraryByItsName) {
    const PjsipApi* api = cPjsip::Api();
    ASSERT_NE(api, nullptr);
    void* lib = ::dlopen(VOSTREL_BIN_DIR "/libpjsip_vr.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << "the binding did not load the built library";
    const PjsipApi& a = *api;
    const std::pair<const char*, void*> exports[] = {
        {"PjsipInit", reinterpret_cast<void*>(a.Init)},
        {"PjsipShutdown", reinterpret_cast<void*>(a.Shutdown)},
        {"PjsipRegister", reinterpret_cast<void*>(a.Register)},
        {"PjsipLogout", reinterpret_cast<void*>(a.Logout)},
        {"PjsipMakeCall", reinterpret_cast<void*>(a.MakeCall)},
        {"PjsipAnswer", reinterpret_cast<void*>(a.Answer)},
        {"PjsipHangUp", reinterpret_cast<void*>(a.HangUp)},
        {"PjsipSendDtmf", reinterpret_cast<void*>(a.SendDtmf)},
        {"PjsipConnectMic", reinterpret_cast<void*>(a.ConnectMic)},
        {"PjsipConnectSpk", reinterpret_cast<void*>(a.ConnectSpk)},
        {"PjsipSetMicLevel", reinterpret_cast<void*>(a.SetMicLevel)},
        {"PjsipSetSpkLevel", reinterpret_cast<void*>(a.SetSpkLevel)},
        {"PjsipGetAdjustLevel", reinterpret_cast<void*>(a.GetAdjustLevel)},
        {"PjsipGetSignalLevel", reinterpret_cast<void*>(a.GetSignalLevel)},
        {"PjsipSetPlayLevel", reinterpret_cast<void*>(a.SetPlayLevel)},
        {"PjsipSetRecordLevel", reinterpret_cast<void*>(a.SetRecordLevel)},
        {"PjsipStartAllRecord", reinterpret_cast<void*>(a.StartAllRecord)},
        {"PjsipStopAllRecord", reinterpret_cast<void*>(a.StopAllRecord)},
        {"PjsipStartRecord", reinterpret_cast<void*>(a.StartRecord)},
        {"PjsipStopRecord", reinterpret_cast<void*>(a.StopRecord)},
        {"PjsipStartPlay", reinterpret_cast<void*>(a.StartPlay)},
        {"PjsipStopPlay", reinterpret_cast<void*>(a.StopPlay)},
        {"PjsipPausePlay", reinterpret_cast<void*>(a.PausePlay)},
        {"PjsipResumePlay", reinterpret_cast<void*>(a.ResumePlay)},
    };
    for (const auto& [name, bound] : exports) {
        void* exported = ::dlsym(lib, name);
        EXPECT_NE(exported, nullptr) << name << " is not exported";
        EXPECT_EQ(bound, exported) << name;
    }
    ::dlclose(lib);  // the binding's own reference stays
}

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
    ASSERT_GT(id, 0);
    f.SipLoginAnswered(id);
    ASSERT_TRUE(waitFor([&] { return notices().contains(ClientText::SipLoginResult(id, false)); }))
        << notices().join("\n").toStdString();
    EXPECT_FALSE(modPjSip::SipRegisterError);  // the line is not the client login's business
}

// The trace viewer, started during a call as the form starts it, holds none
// of the library's sockets and outlives the call; the next call carries the
// far end's tone.
TEST_F(SipServiceCalls, AProgramStartedDuringACallHoldsNoSipSocketAndTheNextCallCarriesAudio) {
    FServer& f = *form;
    QTemporaryDir runtime(QStringLiteral("/tmp/wqt-XXXXXX"));  // short: socket paths are limited
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    modTrace::ResetTracerForTests();
    long viewer = 0;
    struct EndViewer {
        long& pid;
        ~EndViewer() {
            if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
            modTrace::ResetTracerForTests();
            qunsetenv("XDG_RUNTIME_DIR");
        }
    } endViewer{viewer};
    const std::set<unsigned long> before = SocketsOf("self", true);
    ASSERT_TRUE(f.InitDevicePjsip()) << f.txtOutput->toPlainText().toStdString();
    ASSERT_TRUE(waitFor([&] { return f.mState == 2; })) << f.txtOutput->toPlainText().toStdString();

    f.CallTo("2002");
    ASSERT_TRUE(waitFor([&] { return f.mState == 8; })) << f.txtOutput->toPlainText().toStdString();
    modTrace::StartTracer(QStringLiteral("打开日志"));
    ASSERT_TRUE(waitFor(
        [&] {
            const std::vector<std::string> v = plat::tracer::ListViewers();
            if (!v.empty()) viewer = plat::tracer::PidOfSocket(v.front());
            return viewer > 0;
        },
        15000));
    std::set<unsigned long> library;  // the SIP socket, the call's RTP and RTCP
    for (unsigned long ino : SocketsOf("self", true))
        if (!before.count(ino)) library.insert(ino);
    EXPECT_GE(library.size(), 3u);
    const std::set<unsigned long> held = SocketsOf(QString::number(viewer));
    for (unsigned long ino : library) EXPECT_FALSE(held.count(ino)) << "the viewer holds socket " << ino;

    f.DoHangup(false, false);
    ASSERT_TRUE(waitFor([&] { return f.mState == 2; }));
    EXPECT_EQ(::kill(static_cast<pid_t>(viewer), 0), 0) << "the viewer ended with the call";

    f.CallTo("2002");
    ASSERT_TRUE(waitFor([&] { return f.mState == 8; })) << f.txtOutput->toPlainText().toStdString();
    const QString recording = f.mAllRecFileName;
    ASSERT_FALSE(recording.isEmpty());
    ASSERT_TRUE(waitFor([&] { return RecordedSamples(recording).size() >= 8000 * 2; }, 15000));
    const std::vector<std::int16_t> heard = RecordedSamples(recording);
    const std::vector<std::int16_t> tail(heard.begin() + 4000, heard.end());
    EXPECT_NEAR(audio::DominantFrequency(tail, 8000, 200, 2000), 440, 20);
    EXPECT_GT(audio::ToneLevel(tail, 8000, 440), 0.02);
    f.DoHangup(false, false);
    ASSERT_TRUE(waitFor([&] { return f.mState == 2; }));
}

}  // namespace
