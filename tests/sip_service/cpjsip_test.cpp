// cPjsip on a table of exports of the test: decoding of the event records
// posted to a test window, the level tables, the start with its port
// retries, the wrapped calls and the hook on the window.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <memory>

#include "service/host/mmain.h"
#include "service/telephony/cpjsip.h"
#include "service/telephony/modpjsip.h"
#include "sip_library/pjsip_vr.h"
#include "tests/sip_service/fake_pjsip.h"
#include "tests/sip_service/sip_test_util.h"

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

class CPjsipTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    plat::VirtualLoop loop;
    plat::HWND win = 0;
    QStringList baseSeen;  // messages that reached the window's own procedure
    std::shared_ptr<cPjsip> phone;
    QStringList events;

    void SetUp() override {
        plat::SetLoop(&loop);
        MMain::ResetState();
        modPjSip::ResetForTests();
        siptest::UseFolder(dir);
        fakesip::Reset();
        cPjsip::SetApiForTests(fakesip::Table());
        win = plat::CreateMessageWindow([this](const plat::Msg& m) {
            baseSeen << QString::number(m.message);
            return plat::LRESULT(77);
        });
        phone = make();
    }
    void TearDown() override {
        phone.reset();
        modPjSip::ResetForTests();
        plat::DestroyWindow(win);
        cPjsip::SetApiForTests(nullptr);
        MMain::ResetState();
        plat::SetProgramFolderForTests({});
        plat::SetLoop(nullptr);
    }

    std::shared_ptr<cPjsip> make() {
        auto p = std::make_shared<cPjsip>();
        p->OnRing = [this](const QString& n, std::int32_t c) { events << QString("Ring %1 %2").arg(n).arg(c); };
        p->OnDial = [this](const QString& t) { events << "Dial " + t; };
        p->OnFailConnected = [this](const QString& t, std::int32_t c, std::int32_t r) {
            events << QString("Fail [%1] %2 %3").arg(t).arg(c).arg(r);
        };
        p->OnEarlyConnected = [this](const QString& t, std::int32_t c) { events << QString("Early [%1] %2").arg(t).arg(c); };
        p->OnRegState = [this](std::int32_t a, std::int32_t c, const QString& t) {
            events << QString("Reg %1 %2 %3").arg(a).arg(c).arg(t);
        };
        p->OnConnected = [this](const QString& t, std::int32_t c) { events << QString("Connected [%1] %2").arg(t).arg(c); };
        p->OnDisconnected = [this](const QString& t, std::int32_t c) {
            events << QString("Disconnected [%1] %2").arg(t).arg(c);
        };
        p->OnDTMF = [this](std::int32_t c, const QString& d) { events << QString("DTMF %1 %2").arg(c).arg(d); };
        p->OnFilePlayed = [this](const QString& f) { events << "Played " + f; };
        p->OnError = [this](const QString& m) { events << "Error " + m; };
        return p;
    }

    void post(std::int32_t acc, std::int32_t type, std::int32_t call, std::int32_t code, const QByteArray& text = {},
              std::int32_t len = siptest::kTextSize) {
        siptest::Post(win, acc, type, call, code, text, len);
    }
    void start() { ASSERT_EQ(phone->Init(win, 6001), 6001); }
};

TEST_F(CPjsipTest, EachEventTypeRaisesItsEvent) {
    start();
    struct Case {
        std::int32_t acc, type, call, code;
        const char* text;
        const char* event;  // nullptr: no event
    };
    const Case cases[] = {
        {0, 0, 1, 0, "Intialized!", nullptr},
        {2, 1, 4, 0, "\"13800138000\" <sip:13800138000@10.0.0.1>", "Ring 13800138000 4"},
        {2, 1, 5, 0, "\"1001\" <sip:1001@10.0.0.1>", "Ring 1001 5"},
        {2, 2, 3, 1, "CALLING", "Dial call id is 3"},
        {2, 2, 3, 486, "DISCONNCTD", "Fail [] 3 486"},
        {2, 2, 3, 200, "DISCONNCTD", "Disconnected [] 3"},
        {2, 2, 3, 0, "NULL", nullptr},
        {2, 2, 3, 2, "INCOMING", nullptr},
        {2, 2, 3, 7, "TERMINATED", nullptr},
        {2, 3, 3, 1, "", nullptr},  // media before any confirmation
        {2, 4, 3, '5', "", "DTMF 3 5"},
        {2, 4, 3, '#', "", "DTMF 3 #"},
        {2, 5, 0, 0, "sip:100@x", nullptr},
        {-1, 6, 0, 0, "/tmp/a b.wav", "Played /tmp/a b.wav"},
        {-1, 7, 70013, 0, "Error making call > Invalid URI", "Error Error making call > Invalid URI"},
        {-1, 8, 4, 0, "a log line", nullptr},
        {1, 9, 0, 403, "Forbidden", "Reg 1 403 Forbidden"},
        {1, 9, 0, 200, "OK", "Reg 1 200 OK"},
        {0, 12, 0, 0, "what", nullptr},
    };
    for (const Case& c : cases) {
        events.clear();
        post(c.acc, c.type, c.call, c.code, QByteArray(c.text));
        if (c.event) {
            EXPECT_EQ(events, QStringList{U(c.event)}) << c.type << " " << c.text;
        } else {
            EXPECT_TRUE(events.isEmpty()) << c.type << " " << c.text << ": " << events.join("|").toStdString();
        }
    }
    // Every record was taken by the hook; none reached the window's own procedure.
    EXPECT_TRUE(baseSeen.isEmpty());
}

TEST_F(CPjsipTest, EarlyIsReportedOncePerCallUntilConfirmedOrDisconnected) {
    start();
    post(0, 2, 1, 180, "EARLY");
    post(0, 2, 1, 183, "EARLY");
    EXPECT_EQ(events, QStringList{"Early [] 1"});
    post(0, 2, 1, 5, "CONFIRMED");
    post(0, 2, 1, 183, "EARLY");
    post(0, 2, 1, 200, "DISCONNCTD");
    post(0, 2, 2, 180, "EARLY");
    EXPECT_EQ(events, (QStringList{"Early [] 1", "Early [] 1", "Disconnected [] 1", "Early [] 2"}));
}

TEST_F(CPjsipTest, ConnectedFollowsTheLocalSipMode) {
    start();
    // On: CONFIRMED raises nothing, the active media afterwards raises the
    // confirmed call; media that is not active raises nothing.
    post(0, 3, 4, 1);  // early media
    post(0, 2, 4, 5, "CONFIRMED");
    EXPECT_TRUE(events.isEmpty());
    post(0, 3, 9, 3);
    EXPECT_TRUE(events.isEmpty());
    post(0, 3, 9, 1);
    EXPECT_EQ(events, QStringList{"Connected [] 4"});
    // The library's first call has the id 0.
    events.clear();
    post(0, 2, 0, 5, "CONFIRMED");
    post(0, 3, 0, 1);
    EXPECT_EQ(events, QStringList{"Connected [] 0"});
    // After a disconnection, media of a stale call raises nothing.
    events.clear();
    post(0, 2, 4, 200, "DISCONNCTD");
    post(0, 3, 4, 1);
    EXPECT_EQ(events, QStringList{"Disconnected [] 4"});
    // The initialisation event forgets the confirmed call, too.
    events.clear();
    post(0, 2, 6, 5, "CONFIRMED");
    post(0, 0, 1, 0, "Intialized!");
    post(0, 3, 6, 1);
    EXPECT_TRUE(events.isEmpty());

    // Off: CONFIRMED raises it, the media raises nothing.
    MMain::localSipMode = false;
    post(0, 2, 5, 5, "CONFIRMED");
    post(0, 3, 5, 1);
    EXPECT_EQ(events, QStringList{"Connected [] 5"});
}

TEST_F(CPjsipTest, RecordTextIsCutTrimmedAndDecoded) {
    start();
    // TextLen counts; bytes past it are not text.
    post(-1, 7, 0, 0, "  spaced  out  tail", 13);
    // NULs inside the text go, blanks at both ends go.
    post(-1, 7, 0, 0, QByteArray(" a\0b \0", 6));
    // CP936 text (a display name as received).
    post(-1, 7, 0, 0, plat::ToAnsi(U("张三 > 错误")));
    // TextLen 0: no text, whatever the field holds.
    post(-1, 7, 0, 0, "ignored", 0);
    // A length past the field is held to it (1023 bytes).
    post(-1, 7, 0, 0, QByteArray(1023, 'x'), 5000);
    // A negative length gives no text.
    post(-1, 7, 0, 0, "neg", -7);
    ASSERT_EQ(events.size(), 6);
    EXPECT_EQ(events[0], "Error spaced  out");
    EXPECT_EQ(events[1], "Error ab");
    EXPECT_EQ(events[2], U("Error 张三 > 错误"));
    EXPECT_EQ(events[3], "Error ");
    EXPECT_EQ(events[4], "Error " + QString(1023, 'x'));
    EXPECT_EQ(events[5], "Error ");
}

TEST_F(CPjsipTest, ShortRecordsAreReadAsFarAsTheyGo) {
    start();
    plat::Record r = siptest::MakeRecord(3, 9, 0, 200, "OK");
    r.resize(22);  // five integers and two text bytes
    plat::PostMessage(win, 3033, 0, 3, r);
    r.resize(6);   // not even the type
    plat::PostMessage(win, 3033, 0, 3, r);
    plat::DispatchPosted();
    EXPECT_EQ(events, QStringList{"Reg 3 200 OK"});
}

TEST_F(CPjsipTest, TraceLinesOfTheDecoding) {
    start();
    post(-1, 8, 4, 0, "");
    post(-1, 8, 4, 0, "REGISTER sip:x");
    post(0, 12, 0, 0, "odd");
    post(0, 2, 1, 486, "DISCONNCTD");
    post(0, 9, 0, 200, "OK");
    const QStringList log = siptest::LogTexts();
    EXPECT_EQ(log.filter("pjsip sip msg:").size(), 1);
    EXPECT_TRUE(log.contains("pjsip sip msg:\tREGISTER sip:x"));
    EXPECT_TRUE(log.contains("Unknown Message\todd"));
    EXPECT_TRUE(log.contains("Disconnect Reason\t486"));
    EXPECT_TRUE(log.contains("register state:\t200\t status:\tOK"));
}

// Each event type's trace line, with its fields; the life of an instance
// in the trace: made, hooked at its start, unhooked and ended.
TEST_F(CPjsipTest, EachEventTypeWritesItsTraceLine) {
    start();
    struct Row {
        std::int32_t acc, type, call, code;
        const char* text;
        const char* line;
    };
    const Row rows[] = {
        {0, 0, 1, 0, "Intialized!", "Initialized"},
        {2, 1, 4, 0, "\"1001\" <sip:1001@10.0.0.1>", "incoming call\t\"1001\" <sip:1001@10.0.0.1>"},
        {2, 2, 3, 1, "CALLING", "call state:\tCALLING"},
        {2, 2, 3, 5, "CONFIRMED", "call state:\tCONFIRMED"},
        {2, 3, 3, 1, "", "media state:\t1"},
        {2, 4, 3, '5', "", "dtmf\t53"},
        {2, 5, 0, 0, "sip:100@x", "Call Out\tsip:100@x"},
        {-1, 6, 0, 0, "/tmp/a.wav", "playend"},
        {-1, 7, 70013, 0, "Error making call > Invalid URI", "pjsip Error:\tError making call > Invalid URI"},
        {1, 9, 0, 408, "Request Timeout", "register state:\t408\t status:\tRequest Timeout"},
        {0, 10, 0, 0, "", "Unknown Message\t"},
    };
    for (const Row& r : rows) {
        post(r.acc, r.type, r.call, r.code, QByteArray(r.text));
        EXPECT_EQ(siptest::LogTexts().last(), U(r.line))
            << r.type << " " << r.text;
    }
    EXPECT_EQ(siptest::CountLines("Initialized"), 1);

    auto lifeSince = [](int from) {
        return siptest::LogTexts().mid(from).filter(QRegularExpression("^(cPjsip |HookPjsip$|UnHookPjsip$)"));
    };
    int before = siptest::LogTexts().size();
    auto p = make();
    ASSERT_GT(p->Init(win, 6002), 0);
    p->ShutDown();
    EXPECT_EQ(lifeSince(before), (QStringList{"cPjsip initialize", "HookPjsip", "UnHookPjsip"}));
    // Dropped, it lives on in the module until the next start replaces it.
    p.reset();
    before = siptest::LogTexts().size();
    ASSERT_GT(phone->Init(win, 6003), 0);
    EXPECT_EQ(lifeSince(before).mid(0, 2), (QStringList{"cPjsip Terminate", "UnHookPjsip"}));
}

TEST_F(CPjsipTest, OtherMessagesGoToTheWindowsOwnProcedure) {
    start();
    EXPECT_EQ(plat::SendMessage(win, 4026, 1, 2), 77);
    EXPECT_EQ(plat::SendMessage(win, 3033, 0, 3, siptest::MakeRecord(0, 0, 1, 0, "x")), 0);
    EXPECT_EQ(baseSeen, QStringList{"4026"});
    // Shut down, the hook is gone: 3033 reaches the window's procedure.
    phone->ShutDown();
    EXPECT_FALSE(phone->Initialized());
    EXPECT_EQ(plat::SendMessage(win, 3033, 0, 3, siptest::MakeRecord(0, 7, 1, 0, "y")), 77);
    EXPECT_TRUE(events.isEmpty());
    EXPECT_EQ(fakesip::S().Named("Shutdown").size(), 1);
    // A second ShutDown does nothing.
    phone->ShutDown();
    EXPECT_EQ(fakesip::S().Named("Shutdown").size(), 1);
}

TEST_F(CPjsipTest, LevelTablesClampTheIndex) {
    struct Case {
        bool mic;
        std::int32_t index, level, shown;
    };
    const Case cases[] = {
        {true, -3, -128, 0}, {true, 0, -128, 0}, {true, 1, -64, 1}, {true, 2, 0, 2},   {true, 3, 64, 3},
        {true, 4, 128, 4},   {true, 5, 256, 5},  {true, 6, 384, 6}, {true, 7, 512, 7}, {true, 9, 512, 7},
        {false, -1, -128, 0}, {false, 2, -32, 2}, {false, 3, 0, 3}, {false, 4, 128, 4}, {false, 6, 320, 6},
        {false, 11, 640, 11}, {false, 15, 896, 15}, {false, 16, 960, 16}, {false, 40, 960, 16},
    };
    for (const Case& c : cases) {
        if (c.mic) {
            phone->SetMicLevel(c.index);  // not started: the level calls go to the library regardless
            EXPECT_EQ(fakesip::S().micLevel, c.level) << c.index;
        } else {
            phone->SetSpkLevel(c.index);
            EXPECT_EQ(fakesip::S().spkLevel, c.level) << c.index;
        }
        const QString line = QString(c.mic ? "sip mic level set to:\t%1" : "sip spk level set to:\t%1").arg(c.shown);
        EXPECT_EQ(siptest::LogTexts().last(), line);
    }
}

TEST_F(CPjsipTest, GuardedCallsWaitForTheStart) {
    std::int32_t mic = 5, spk = 6;
    phone->GetAdjustLevel(mic, spk);
    phone->GetSignalLevel(mic, spk);
    phone->ConnectMic(true);
    phone->ConnectSpk(true);
    phone->StartAllRecord("/r/a.wav");
    phone->StartRecord("/r/b.wav");
    phone->StopRecord();
    phone->StopAllRecord();
    phone->StartPlay("/p.wav");
    phone->StopPlay();
    phone->PausePlay();
    phone->ResumePlay();
    EXPECT_EQ(mic, 5);
    EXPECT_EQ(spk, 6);
    EXPECT_TRUE(fakesip::S().calls.isEmpty()) << fakesip::S().calls.join("|").toStdString();
    // The unguarded ones go through.
    phone->SetPlayLevel(80);
    phone->SetRecordLevel(120);
    phone->SendDTMF("12#");
    phone->Answer(1, 2, 200);
    phone->HangUp(1, 2);
    phone->Logout(3);
    EXPECT_EQ(fakesip::S().calls, (QStringList{"SetPlayLevel 80", "SetRecordLevel 120", "SendDtmf 12#",
                                                "Answer 1 2 200", "HangUp 1 2 0", "Logout 3"}));

    start();
    fakesip::S().calls.clear();
    fakesip::S().adjustMic = 128;
    fakesip::S().adjustSpk = 256;
    phone->GetAdjustLevel(mic, spk);
    EXPECT_EQ(mic, 128);
    EXPECT_EQ(spk, 256);
    phone->ConnectMic(true);
    phone->ConnectSpk(false);
    phone->StartAllRecord(U("/r/录音.wav"));
    phone->StartPlay("/p.wav");
    phone->PausePlay();
    phone->ResumePlay();
    phone->StopPlay();
    phone->StopAllRecord();
    EXPECT_EQ(fakesip::S().calls,
              (QStringList{"GetAdjustLevel", "ConnectMic -1", "ConnectSpk 0",
                           "StartAllRecord " + QString::fromUtf8(plat::ToAnsi(U("/r/录音.wav"))), "StartPlay /p.wav",
                           "PausePlay", "ResumePlay", "StopPlay", "StopAllRecord"}));
}

TEST_F(CPjsipTest, RegisterKeepsTheServerForCalls) {
    // Before any registration the URI has an empty host.
    EXPECT_TRUE(phone->MakeCall(0, "100"));
    fakesip::S().registerResult = 171039;
    EXPECT_EQ(phone->Register("10.1.1.1", "1000", "pw"), -1);
    EXPECT_EQ(phone->TestRegister("10.1.1.1", "1000", "pw"), -1);
    EXPECT_EQ(phone->acc_id(), 0);
    fakesip::S().registerResult = 0;
    fakesip::S().nextAccount = 4;
    EXPECT_EQ(phone->TestRegister("10.9.9.9", "2000", "x"), 4);
    EXPECT_EQ(phone->acc_id(), 0);  // a test registration keeps nothing
    EXPECT_EQ(phone->Register("10.1.1.1:5070", "1000", "pw"), 5);
    EXPECT_EQ(phone->acc_id(), 5);
    fakesip::S().makeCallResult = 70013;
    EXPECT_FALSE(phone->MakeCall(5, "13800138000"));
    EXPECT_EQ(fakesip::S().Named("MakeCall"),
              (QStringList{"MakeCall 0 sip:100@", "MakeCall 5 sip:13800138000@10.1.1.1:5070"}));
}

TEST_F(CPjsipTest, InitRetriesOnRandomPortsAfterFailures) {
    modPjSip::LogSip = false;
    modPjSip::record16k = true;
    fakesip::S().initResults = {120098, 120098};
    const std::uint32_t before = plat::GetTickCount();
    const std::int32_t port = phone->Init(win, 5070);
    EXPECT_TRUE(phone->Initialized());
    const QStringList inits = fakesip::S().Named("Init");
    ASSERT_EQ(inits.size(), 3);
    EXPECT_EQ(inits[0], "Init 5070 -1 0 -1");
    for (int i = 1; i < 3; ++i) {
        const int p = inits[i].split(' ')[1].toInt();
        EXPECT_GE(p, 6010);
        EXPECT_LE(p, 6266);
    }
    EXPECT_EQ(port, inits[2].split(' ')[1].toInt());
    EXPECT_EQ(fakesip::S().Named("Shutdown").size(), 2);
    EXPECT_GE(plat::GetTickCount() - before, 1000u);  // 500 ms between attempts
    EXPECT_EQ(siptest::CountLines(U("pjsip初始化，录音采集率:16000")), 3);
    EXPECT_EQ(siptest::CountLines(U("本地端口初始化失败，尝试其他端口")), 2);
}

// A start that fails for want of descriptors (the process's or the
// system's) says so; only a failure of the port blames the port.
TEST_F(CPjsipTest, InitNamesAWantOfDescriptorsAsTheCause) {
    fakesip::S().initResults = {pjsip_vr::kOutOfDescriptors, pjsip_vr::kSystemOutOfDescriptors, 120098};
    EXPECT_GT(phone->Init(win, 5070), 0);
    EXPECT_EQ(siptest::CountLines(U("pjsip初始化失败，打开的文件过多，稍后重试")), 2);
    EXPECT_EQ(siptest::CountLines(U("本地端口初始化失败，尝试其他端口")), 1);
}

TEST_F(CPjsipTest, InitWithPortZeroUsesTheRandomRangeOnly) {
    fakesip::S().initResults = {1, 1, 1, 1, 1};
    EXPECT_EQ(phone->Init(win, 0), 0);
    EXPECT_FALSE(phone->Initialized());
    const QStringList inits = fakesip::S().Named("Init");
    ASSERT_EQ(inits.size(), 5);
    for (const QString& c : inits) {
        const int p = c.split(' ')[1].toInt();
        EXPECT_GE(p, 6010) << c.toStdString();
        EXPECT_LE(p, 6266) << c.toStdString();
    }
    EXPECT_EQ(siptest::CountLines(U("pjsip初始化，录音采集率:8000")), 5);
}

TEST_F(CPjsipTest, NoSoundDeviceEndsTheStartAtOnce) {
    for (std::int32_t status : {3, 4}) {
        fakesip::Reset();
        fakesip::S().initResults = {status};
        auto p = make();
        EXPECT_EQ(p->Init(win, 6001), -3);
        EXPECT_FALSE(p->Initialized());
        EXPECT_EQ(fakesip::S().Named("Init").size(), 1);
    }
    EXPECT_EQ(siptest::CountLines(U("初始化失败，没有找到声卡设备或声卡设备被禁用！")), 2);
}

TEST_F(CPjsipTest, MissingLibraryMakesFiveFailedAttempts) {
    cPjsip::SetApiForTests(nullptr);  // the program folder holds no library
    EXPECT_EQ(cPjsip::Api(), nullptr);
    EXPECT_EQ(phone->Init(win, 6001), 0);
    EXPECT_FALSE(phone->Initialized());
    EXPECT_EQ(siptest::CountLines(U("本地端口初始化失败，尝试其他端口")), 5);
    EXPECT_FALSE(phone->MakeCall(0, "1"));
    EXPECT_EQ(phone->Register("s", "u", "p"), -1);
}

TEST_F(CPjsipTest, TheNextInstanceTakesTheWindowOver) {
    // The first start fails: hooked but not started.
    fakesip::S().initResults = {1, 1, 1, 1, 1};
    std::weak_ptr<cPjsip> first = phone;
    EXPECT_EQ(phone->Init(win, 6001), 0);
    phone.reset();  // the form drops it; the module still holds it
    ASSERT_FALSE(first.expired());
    EXPECT_EQ(modPjSip::CurrentPjsip.get(), first.lock().get());

    auto second = make();
    EXPECT_EQ(second->Init(win, 6002), 6002);
    EXPECT_TRUE(first.expired());  // replaced: it ended and unhooked
    EXPECT_EQ(modPjSip::CurrentPjsip, second);
    events.clear();
    post(1, 9, 0, 200, "OK");
    EXPECT_EQ(events, QStringList{"Reg 1 200 OK"});  // once: one hook only
    EXPECT_EQ(plat::SendMessage(win, 4026), 77);
    EXPECT_EQ(baseSeen, QStringList{"4026"});
    second->ShutDown();
    EXPECT_EQ(plat::SendMessage(win, 3033, 0, 3, siptest::MakeRecord(0, 0, 1, 0, "")), 77);
}

TEST_F(CPjsipTest, WithoutAnInstanceTheModuleProcedureTracesTheMessage) {
    plat::Msg m;
    m.message = 3033;
    EXPECT_EQ(modPjSip::PjsipWndProc(m), 0);
    EXPECT_TRUE(siptest::LogTexts().contains("fuck pjsip message: 3033"));
}

}  // namespace

namespace {

TEST_F(CPjsipTest, APhoneReplacedInsideItsOwnHandlerLivesUntilTheHandlerEnds) {
    start();
    std::weak_ptr<cPjsip> first = phone;
    std::shared_ptr<cPjsip> second;
    bool alive = false;
    phone->OnError = [&](const QString&) {
        // A restart from inside the handler (as a settings change handled
        // in a pumping wait does).
        second = make();
        second->Init(win, 6003);
        phone.reset();
        alive = !first.expired();
    };
    post(-1, 7, 0, 0, "boom");
    EXPECT_TRUE(alive);
    EXPECT_TRUE(first.expired());
    ASSERT_TRUE(second);
    events.clear();
    post(-1, 7, 0, 0, "again");
    EXPECT_EQ(events, QStringList{"Error again"});
}

}  // namespace

namespace {

// Failed starts, each followed by restarts in turn and inside a failing
// start's wait: every start that failed took its hook off the window and
// left the library shut down, at most one instance is hooked, and a message
// for the window runs down the chain once.
class CPjsipFailedStarts : public CPjsipTest {
protected:
    std::vector<std::weak_ptr<cPjsip>> made;
    std::vector<std::shared_ptr<cPjsip>> kept;  // as the form and the module hold them
    PjsipApi noInit;
    std::function<void()> insideWait;

    void SetUp() override {
        CPjsipTest::SetUp();
        plat::DestroyWindow(win);
        // The window's own procedure: message 5000 stands for a request that
        // restarts the phone while a start waits.
        win = plat::CreateMessageWindow([this](const plat::Msg& m) {
            baseSeen << QString::number(m.message);
            if (m.message == 5000 && insideWait) insideWait();
            return plat::LRESULT(77);
        });
        noInit = *fakesip::Table();
        noInit.Init = nullptr;
    }
    std::int32_t lastResult = 0;
    std::shared_ptr<cPjsip> startOne(std::int32_t port) {
        auto p = make();
        made.push_back(p);
        kept.push_back(p);
        lastResult = p->Init(win, port);
        return p;
    }
    int hooked() const {
        int n = 0;
        for (const auto& w : made)
            if (auto p = w.lock(); p && p->Hooked()) ++n;
        return n;
    }
    bool anyStarted() const {
        for (const auto& w : made)
            if (auto p = w.lock(); p && p->Initialized()) return true;
        return false;
    }
    // The window's chain, the hooks and the library agree.
    void expectSound(const std::string& where) {
        SCOPED_TRACE(where);
        EXPECT_LE(hooked(), 1);
        EXPECT_EQ(hooked() == 1, anyStarted());
        EXPECT_EQ(fakesip::S().created, anyStarted());  // a failed start shut the library down
        baseSeen.clear();
        EXPECT_EQ(plat::SendMessage(win, 4026), 77);
        EXPECT_EQ(baseSeen.join("|").toStdString(), "4026");
        // An event reaches one instance once.
        events.clear();
        post(-1, 7, 0, 0, "probe");
        EXPECT_EQ(events.join("|").toStdString(), anyStarted() ? "Error probe" : "");
    }
};

TEST_F(CPjsipFailedStarts, EveryFailureLeavesOneHookOrNoneAndTheLibraryDown) {
    struct Row {
        const char* name;
        std::deque<std::int32_t> results;  // of PjsipInit, then 0
        int api;                           // 0 the table, 1 the table without PjsipInit, 2 no library
        std::int32_t expected;             // what the failing start returns
    } rows[] = {
        {"five failed attempts", {1, 1, 1, 1, 1}, 0, 0},
        {"no sound device (3)", {3}, 0, -3},
        {"sound device disabled (4)", {4}, 0, -3},
        {"PjsipInit missing", {}, 1, 0},
        {"library missing", {}, 2, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        kept.clear();
        made.clear();
        phone.reset();
        modPjSip::ResetForTests();
        fakesip::Reset();
        fakesip::S().initResults = row.results;
        cPjsip::SetApiForTests(row.api == 0 ? fakesip::Table() : row.api == 1 ? &noInit : nullptr);
        const bool canStart = row.api == 0;

        auto first = startOne(6001);
        EXPECT_EQ(lastResult, row.expected);
        EXPECT_FALSE(first->Initialized());
        EXPECT_FALSE(first->Hooked());
        expectSound("after the failed start");

        // Restarts one after the other (as two setConfig, two sipLogin).
        kept.clear();
        for (int i = 0; i < 2; ++i) {
            auto p = startOne(6002 + i);
            EXPECT_EQ(p->Initialized(), canStart);
            expectSound("after restart " + std::to_string(i));
            if (i == 0) p->ShutDown();  // as ReconnectPJSip does before the next start
            kept.clear();
            kept.push_back(p);
        }
        kept.back()->ShutDown();
        kept.clear();

        // A start whose first attempt fails, with a restart handled inside
        // its wait (as a deferred checkDevice n 4 runs in it).
        fakesip::S().initResults = {1};
        std::shared_ptr<cPjsip> inner;
        insideWait = [&] {
            insideWait = nullptr;
            inner = startOne(6010);
        };
        plat::PostMessage(win, 5000);
        auto outer = startOne(6004);
        insideWait = nullptr;
        ASSERT_TRUE(inner);
        EXPECT_FALSE(outer->Initialized());  // it gave the window up to the newer start
        EXPECT_FALSE(outer->Hooked());
        EXPECT_EQ(inner->Initialized(), canStart);
        EXPECT_EQ(modPjSip::CurrentPjsip, inner);
        expectSound("after a restart inside a start");
        if (canStart) {
            // The newer start's library was left running by the older one.
            EXPECT_EQ(fakesip::S().calls.last(), "Init 6010 -1 -1 0");
        }
        inner->ShutDown();
        expectSound("after the shut-down");
    }
}

}  // namespace
