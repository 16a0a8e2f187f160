// Device detection, the voice box as a device and its events, on virtual
// time against the simulated box in the program folder.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QMouseEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/core/codec.h"
#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "platform/voicebox/driver.h"
#include "service/client_server/client_texts.h"
#include "service/foundation/dictionary.h"
#include "service/foundation/net_icmp.h"
#include "service/host/crash_filter.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/telephony/qnv_sdk.h"
#include "service/telephony/voicebox_events.h"
#include "service/telephony/modpjsip.h"
#include "tests/host_form/qt_app.h"
#include "tests/sip_service/fake_pjsip.h"
#include "tests/telephony/box_form_fixture.h"

// GoogleTest finds PrintTo by the argument's namespace, so it has to stand in Qt's own, which
// these macros open where Qt was built with one. With it a failed comparison shows the text in
// quotes, also for the elements of a QStringList.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// The expected window texts are Chinese literals in a UTF-8 source, so they are decoded explicitly
// before they are joined to other strings or searched for.
QString U(const char* s) { return QString::fromUtf8(s); }

// Fixture for the tests that drive the form against the simulated box. A test either feeds event
// records straight to ProcEvent, or selects an option and runs a detection; afterwards it compares
// the box's calls, the window text, the log and the reports to the clients.
class Devices : public BoxFormTest {
protected:
    Devices() : BoxFormTest(true) {}  // beside the real SIP library
    void SetUp() override {
        BoxFormTest::SetUp();
        // A fatal assertion in the base set-up returns from that function alone, so without this
        // check the lines below would run on a fixture that is only half built.
        if (HasFatalFailure()) return;
        MMain::RollLogFile();  // the daily log that the return to Ready rolls to, from the start
        // Drops the calls made while the form was set up, so that the first look of a test sees
        // only what the test caused.
        box->TakeCalls();
    }
    // The box's calls since the last look, without their results; `kinds`
    // are the call names kept.
    QStringList boxCalls(const QStringList& kinds = {"QNV_SetDevCtrl", "QNV_General", "QNV_SetParam"}) {
        // Cuts the recorded result off the end of a call, so that "QNV_SetDevCtrl(0,5,-1)=1" is
        // compared as "QNV_SetDevCtrl(0,5,-1)". The anchor at the end keeps the arguments
        // untouched.
        static const QRegularExpression result("=-?\\d+$");
        QStringList out;
        // Taking the calls empties the record for all kinds, not just the kinds asked for. A
        // second look with another filter therefore finds nothing from before the first; a test
        // that needs two kinds has to ask for both at once.
        for (const vbox::SdkCall& c : box->TakeCalls()) {
            QString t = QString::fromStdString(c.text);
            // The opening bracket is part of the comparison, so a kind matches the whole name of a
            // call and not merely the beginning of a longer one.
            for (const QString& k : kinds)
                if (t.startsWith(k + "(")) out << t.remove(result);
        }
        return out;
    }
    QString windowText() { return form->txtOutput->toPlainText(); }
    // Selects by setChecked, which emits no clicked signal. The tests can thus put an option in
    // place and call the detection themselves; those about the user's click use click() instead.
    void choose(int option) {
        for (int i = 0; i <= 4; ++i) form->optDeviceOpts(i)->setChecked(i == option);
    }
    static QString state(int s, const QString& number) { return ClientText::CallState(s, number); }
    // Builds the expected report of a device. The type is the number the clients are told, which
    // differs from MMain::DeviceKind: the box has kind 1 there and is reported as "2", nothing
    // found is "0", the soft-phone "4".
    QString deviceState(int serial, const char* type, bool ok) {
        return ClientText::DeviceState(serial, type, ok, form->GetServiceVersion());
    }
};

// ---- ProcEvent: one row per behaviour of the event table --------------------------------------

struct EventRow {
    // The name goes into the trace of a failure, which is the only way to tell which row of the
    // long table failed.
    const char* name;
    int state;          // the line's state before the event
    bool micIn;
    bool ai;            // AI mode
    int type, result;
    const char* data;
    // The text is looked for behind the prefix of channel 1. For "" the expectation turns round:
    // not even the bare prefix may appear, so the event must leave no channel line at all.
    const char* text;   // a window text the event shows ("" = none of its own)
    // Compared as a whole list, so an extra call, a missing one or two calls in another order fail
    // the row.
    QStringList calls;  // the box calls, in order
    int newState;
    QStringList notes;  // the notifications, "S<state>" short for a call-state report with an empty number,
                        // "R<number>" for the start of the call's recording
    bool closeMic = false;  // settings closeMicBeforeDial and closeMicAfterDial
    // A cut is counted in the states 0, 1 and 4 and not in 2 or 8, as the rows show: one event
    // gives 1 in the former and 0 in the latter.
    int lineCuts = -1;      // the line cuts counted after the event (-1: not looked at)
};

// Runs all rows on one form and one open box. Since a row can leave state behind, the loop sets
// the members that the events depend on before each event, and takes its marks after that.
TEST_F(Devices, EveryEventTypeActsAsTheTableSays) {
    const QString dial1 = R"(QNV_General(0,1,0,"10086"))";
    // The four control calls that go with a return to Ready. Rows that end there append or prepend
    // them to their own calls, so a change to that sequence is made here once.
    const QStringList ready = {"QNV_SetDevCtrl(0,5,-1)", "QNV_SetDevCtrl(0,6,-1)", "QNV_SetDevCtrl(0,4,0)",
                               "QNV_SetDevCtrl(0,7,-1)"};
    // Rows for one event type differ in a single condition to show what it decides. For the lifted
    // handset, type 1 from state 2: without a microphone three calls are made, the last being
    // QNV_SetDevCtrl(0,2,1); with one that call falls away; AI mode in addition turns the -1 of
    // control 7 into 0. All three end in state 4.
    const std::vector<EventRow> rows = {
        {"handset lifted", 2, false, false, 1, 0, "", "话机摘机",
         {"QNV_SetDevCtrl(0,5,-1)", "QNV_SetDevCtrl(0,7,-1)", "QNV_SetDevCtrl(0,2,1)"}, 4, {"S4"}},
        {"handset lifted, mic in", 2, true, false, 1, 0, "", "话机摘机",
         {"QNV_SetDevCtrl(0,5,-1)", "QNV_SetDevCtrl(0,7,-1)"}, 4, {"S4"}},
        {"handset lifted, AI mode", 2, true, true, 1, 0, "", "话机摘机",
         {"QNV_SetDevCtrl(0,5,-1)", "QNV_SetDevCtrl(0,7,0)"}, 4, {"S4"}},
        {"handset down", 4, false, false, 2, 0, "", "话机挂机",
         QStringList{R"(QNV_General(0,4,0,"0"))", "QNV_SetDevCtrl(0,5,0)", "QNV_SetDevCtrl(0,2,0)"} + ready, 2, {"S2"}},
        {"handset down, mic in", 4, true, false, 2, 0, "", "话机挂机",
         QStringList{R"(QNV_General(0,4,0,"0"))", "QNV_SetDevCtrl(0,5,0)"} + ready, 2, {"S2"}},
        {"ringing", 2, false, false, 3, 0, "", "来电振铃 ", {}, 6, {}},
        {"caller number", 6, false, false, 4, 0, "13800000000", "接收到来电号码 13800000000", {}, 6,
         {ClientText::Ringing("13800000000")}},
        {"caller number, padded", 6, false, false, 4, 0, "  13900000000 ", "接收到来电号码 13900000000", {}, 6,
         {ClientText::Ringing("13900000000")}},
        {"missed call", 6, false, false, 5, 0, "", "对方停止呼入，产生一个未接电话", ready, 2, {"S2"}},
        {"dialing ended", 4, false, false, 6, 0, "", "软拨号结束",
         {R"(QNV_General(0,80,0,"0"))", "QNV_SetDevCtrl(0,7,-1)"}, 5, {state(5, "10086")}},
        {"dialing ended, mic closed after dialing", 4, false, false, 6, 0, "", "软拨号结束",
         {R"(QNV_General(0,80,0,"0"))", "QNV_SetDevCtrl(0,7,0)"}, 5, {state(5, "10086")}, true},
        {"dialing ended without a number", 0, false, false, 6, 0, "", "软拨号结束",
         {R"(QNV_General(0,80,0,"0"))", "QNV_SetDevCtrl(0,7,-1)"}, 0, {}},
        {"far-end DTMF", 8, false, false, 15, 0, "5", "通话中接收到DTMF按键:5", {}, 8, {ClientText::OnDTMF("5")}},
        {"far end answered", 5, false, false, 16, 1, "", "呼出后对方接听开始通话, lResult:1",
         {"QNV_SetDevCtrl(0,7,-1)"}, 8, {"R10086", state(8, "10086")}},
        {"far end hung up", 8, false, false, 17, 0, "", "呼出后对方接听通话后挂机了, lResult:0",
         {"QNV_SetDevCtrl(0,2,1)", "QNV_SetDevCtrl(0,2,0)"}, 8, {}},
        {"line cut, handset", 2, false, false, 18, 0, "", "PSTN线路已经断开", {"QNV_SetDevCtrl(0,3,1)"}, 2, {}, false, 0},
        {"line cut while initializing", 0, false, false, 18, 0, "", "PSTN线路已经断开", {"QNV_SetDevCtrl(0,3,1)"}, 0, {},
         false, 1},
        {"line cut without a dial tone", 1, false, false, 18, 0, "", "PSTN线路已经断开", {"QNV_SetDevCtrl(0,3,1)"}, 1, {},
         false, 1},
        {"line cut off-hook", 4, false, false, 18, 0, "", "PSTN线路已经断开", {"QNV_SetDevCtrl(0,3,1)"}, 4, {}, false, 1},
        {"line cut in a call", 8, false, false, 18, 0, "", "PSTN线路已经断开", {"QNV_SetDevCtrl(0,3,1)"}, 8, {}, false, 0},
        {"line cut, mic in", 2, true, false, 18, 0, "", "PSTN线路已经断开", {"QNV_SetDevCtrl(0,2,0)"}, 2, {}},
        {"dial tone while initializing", 0, false, false, 19, 1, "", "检测拨号音了, result=1",
         ready + QStringList{"QNV_SetDevCtrl(0,2,0)"}, 2, {"S2"}},
        {"dial tone without a dial tone before", 1, false, false, 19, 0, "", "检测拨号音了, result=0",
         ready + QStringList{"QNV_SetDevCtrl(0,2,0)"}, 2, {"S2"}},
        {"dial tone off-hook", 4, false, false, 19, 1, "", "检测拨号音了, result=1", {}, 4, {}},
        {"ring-back", 5, false, false, 21, 7, "x", "检测到回铃了 result=7 data=x", {}, 5, {}},
        {"ring-back, negative result", 5, false, false, 21, -1, "x", "检测到回铃了 result=-1 data=x", {}, 5, {}},
        {"ring-back, result past 16 bits", 5, false, false, 21, 100000, "x", "检测到回铃了 result=100000 data=x", {}, 5, {}},
        {"mic plugged", 2, false, false, 22, 0, "", "检测到麦克风插入了", {}, 2, {ClientText::MicIn(true)}},
        {"mic pulled", 2, true, false, 23, 0, "", "检测到麦克风拔掉了", {"QNV_SetDevCtrl(0,17,1)"}, 2,
         {ClientText::MicIn(false)}},
        {"mic pulled, AI mode", 2, true, true, 23, 0, "", "检测到麦克风拔掉了", {"QNV_SetDevCtrl(0,17,1)"}, 2,
         {ClientText::MicIn(false)}},
        {"line state free", 0, false, false, 70, 2, "", "线路状态:2", ready, 2, {"S2"}},
        {"line state busy", 0, false, false, 70, 3, "", "线路状态:3", ready, 2, {"S2"}},
        {"line state other", 0, false, false, 70, 1, "", "线路状态:1", {}, 0, {}},
        {"hook change, dials", 3, false, false, 100, 0, "", "软摘挂机状态变化了 0", {dial1}, 4, {state(4, "10086")}},
        {"hook change in Ready", 2, false, false, 100, 0, "", "软摘挂机状态变化了 0", {"QNV_SetDevCtrl(0,5,0)"}, 2, {}},
        {"hook change off in Ready", 2, false, false, 100, 255, "", "软摘挂机状态变化了 255", {"QNV_SetDevCtrl(0,5,-1)"}, 2, {}},
        {"hook change off, AI mode", 2, false, true, 100, 1, "", "软摘挂机状态变化了 1", {}, 2, {}},
        {"hook change, other result", 2, false, false, 100, 7, "", "软摘挂机状态变化了 7", {}, 2, {}},
        {"hook change answers", 6, false, false, 100, 1, "", "软摘挂机状态变化了 1", {"QNV_SetDevCtrl(0,5,-1)"}, 8,
         {"R13800000000", state(4, "13800000000"), state(8, "13800000000")}},
        {"dialing, no dial tone", 4, false, false, 106, 3, "10086", "拨号失败，未检查到拨号音",
         {"QNV_SetDevCtrl(0,7,-1)", R"(QNV_General(0,85,3000,"0"))"}, 4, {}},
        {"dialing forced", 4, false, false, 106, 2, "10086", "未检测到拨号音，系统强制拨号", {"QNV_SetDevCtrl(0,7,-1)"}, 4, {}},
        {"dialing", 4, false, false, 106, 1, "10086", "正在尝试拨号:10086, lResult=1", {"QNV_SetDevCtrl(0,7,-1)"}, 4, {}},
        {"dialing, mic closed before dialing", 4, false, false, 106, 1, "10086", "正在尝试拨号:10086, lResult=1",
         {"QNV_SetDevCtrl(0,7,0)"}, 4, {}, true},
        {"USB lost", 2, false, false, 195, 0, "", "设备USB连接已断开，请重新插入", {}, 0, {ClientText::StateOnly(0)}},
        {"communication error", 2, false, false, 199, 0, "", "设备通讯出错", {}, 2, {}},
        // Events that only show their text.
        {"many files played", 2, false, false, 8, 0, "", "连续多文件播放结束", {}, 2, {}},
        {"text played", 2, false, false, 9, 0, "", "播放字符结束", {}, 2, {}},
        {"file repeated", 2, false, false, 10, 0, "", "重复播放文件", {}, 2, {}},
        {"phone port number sent", 2, false, false, 11, 0, "", "给本地phone口设备模拟振铃是发送号码结束", {}, 2, {}},
        {"phone port ring time-out", 2, false, false, 12, 0, "", "给本地phone口设备模拟振铃超时", {}, 2, {}},
        {"phone port ringing", 2, false, false, 13, 0, "3", "给本地phone口设备正在振铃 3", {}, 2, {}},
        {"silence in a call", 8, false, false, 14, 0, "", "通话中一定时间的静音了", {}, 8, {}},
        {"phone dialing", 2, false, false, 20, 0, "42", "检测到话机拨号 42", {}, 2, {}},
        {"flash done", 8, false, false, 24, 0, "", "拍插簧完成，可以拨分机了", {}, 8, {}},
        {"call refused", 6, false, false, 25, 0, "", "拒接来电完成", {}, 6, {}},
        {"recognition done", 2, false, false, 26, 0, "", "语音识别完成", {}, 2, {}},
        {"line free", 2, false, false, 27, 0, "", "线路已空闲", {}, 2, {}},
        {"call log", 2, false, false, 36, 0, "", "产生一个呼叫日志", {}, 2, {}},
        {"voice on the line", 8, false, false, 38, 0, "", "检测到线路有话音了", {}, 8, {}},
        {"caller id signal", 2, false, false, 198, 0, "139",
         "接收来电号码信号，可能是本次来电，也可能是多次接收到来电号码 (保留功能)139", {}, 2, {}},
        {"unknown type", 2, false, false, 55, 0, "", "", {}, 2, {}},
    };
    MMain::DeviceKind = 1;
    // The box is opened directly and no detection runs, so no line probe is sent and no device
    // report mixes with those of the rows.
    ASSERT_GT(QnvSdk::QNV_OpenDevice(0, 0, QString()), 0);
    for (const EventRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The line in the row's state, quietly.
        form->mState = row.state;
        form->mLastState = 2;
        form->mMicIn = row.micIn;
        form->closeMicBeforeDial = form->closeMicAfterDial = row.closeMic;
        MMain::OptAi = row.ai;
        MMain::SipMode = false;
        // A ringing line already has its caller's number, except in the rows of type 4: there the
        // field starts empty, so the number in the report can only come from the event's data.
        form->mIncomingNumber = row.state == 6 && row.type != 4 ? "13800000000" : "";
        // The dialled number is present in the states 3 to 5 alone. This is why the hook change
        // from state 3 dials and reports 10086, while a handset lifted in state 2 reports state 4
        // with an empty number.
        form->mOutgoingNumber = (row.state == 3 || row.state == 4 || row.state == 5) ? "10086" : "";
        // The rows that reach state 8 through an answer start a recording. Stopping it here puts
        // its effects ahead of the marks taken below, so they are not charged to the next row.
        if (form->mRecording) form->DoStopCallRecord(false);  // left by an earlier row
        form->mInConversation = false;
        // A probe still out would make the form ignore a hook change. The row "dialing, no dial
        // tone" ends by sending one, so without this reset later rows of type 100 could fail for a
        // reason that is not theirs.
        form->mLineProbePending = false;
        // Starting from zero lets a row state the count as 0 or 1, whatever the cuts in the rows
        // before it.
        form->mLineCutCount = 0;
        form->txtOutput->clear();
        // Lets work that the reset or the previous row left queued run now; the box's calls are
        // dropped and the reports counted only after it.
        loop.Advance(100);
        box->TakeCalls();
        int before = reports().size();

        // The event is handed over as the record that the box would send, with the row's type,
        // result and data, on channel 0, which the window shows as channel 1.
        form->ProcEvent(0, EventRecord(0, row.type, row.result, row.data));
        loop.Advance(100);

        QString text = windowText();
        // Compares two truths: the text is shown exactly when the row names one. For the unknown
        // type 55 the left side searches for the prefix alone and has to be false.
        EXPECT_EQ(text.contains(U("通道1: ") + U(row.text)), *row.text != 0) << text.toStdString();
        EXPECT_EQ(boxCalls(), row.calls);
        EXPECT_EQ(form->mState, row.newState);
        // The expected reports are built after the event, because a recording's file name and
        // start time are known only once it has started.
        QStringList want;
        for (const QString& n : row.notes) {
            // Expands the table's short forms: "R10086" becomes the start of a recording with that
            // number and "S4" the report of state 4 with an empty number. The length test keeps a
            // complete report text out of the second form.
            if (n.startsWith('R'))  // the call's recording started, "R<number>"
                want << ClientText::StartRecord(ClientText::Parties(form->mOwnNumber, n.mid(1), form->mCid),
                                                form->mRecordFileName, form->mRecordStartTime);
            else
                want << (n.size() == 2 && n[0] == 'S' ? state(n.mid(1).toInt(), "") : n);
        }
        // Reports are compared from the mark on, in order and complete. On a failure the end of
        // the log is printed, which shows what the form did.
        EXPECT_EQ(reports().mid(before), want) << log().right(2500).toStdString();
        // Plugging in sets the flag and pulling out clears it, except in AI mode: there the
        // clients are told that the microphone is gone while the flag stays true.
        if (row.type == 22 || row.type == 23) {
            EXPECT_EQ(form->mMicIn, row.type == 22 || row.ai);
        }
        if (row.lineCuts >= 0) {
            EXPECT_EQ(form->mLineCutCount, row.lineCuts);
        }
    }
}

// Silence on the line (event 37) ends the running recording in AI mode
// without continuous recording only.
TEST_F(Devices, SilenceOnTheLineEndsTheRecordingInAiModeWithoutContinuousRecording) {
    struct Case {
        const char* name;
        bool ai, ac;
        bool stops;
    };
    const Case cases[] = {
        {"ai without --ac", true, false, true},
        {"ai with --ac", true, true, false},
        {"not ai", false, false, false},
    };
    MMain::DeviceKind = 1;
    MMain::SipMode = false;
    ASSERT_GT(QnvSdk::QNV_OpenDevice(0, 0, QString()), 0);
    // The recording is only pretended: the members say that one runs, and no recording is started
    // in the box. What is tested is the decision to stop, seen in the cleared flag and in exactly
    // one onRecorded report.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MMain::OptAi = c.ai;
        MMain::OptAc = c.ac;
        form->mState = 8;
        form->mInConversation = true;
        form->mRecording = true;  // an utterance being recorded
        form->mRecordFileName = dir.path() + "/utterance.wav";
        form->mRecordStartTime = plat::Now();
        form->mRecordNumber = "12345";
        form->txtOutput->clear();
        const int before = reports().size();
        form->ProcEvent(0, EventRecord(0, 37, 0, ""));
        loop.Advance(100);
        EXPECT_TRUE(windowText().contains(U("通道1: 检测到线路静音了")));
        EXPECT_EQ(form->mRecording, !c.stops);
        EXPECT_EQ(reports().mid(before).filter("\"route\":\"onRecorded\"").size(), c.stops ? 1 : 0);
        // Only the recording ends. The call itself goes on, so the line has to stay in state 8 in
        // all three cases.
        EXPECT_EQ(form->mState, 8);
        // In two of the cases the event leaves the flag set, and it must not reach the next case
        // or the tear-down.
        form->mRecording = false;
    }
}

TEST_F(Devices, EventsWithGuardsAndCounts) {
    MMain::DeviceKind = 1;
    MMain::SipMode = false;
    ASSERT_GT(QnvSdk::QNV_OpenDevice(0, 0, QString()), 0);
    // Each event costs 100 ms of virtual time, which counts towards the five seconds that a line
    // probe may be out.
    auto send = [&](int type, int result, int channel = 0) {
        form->ProcEvent(0, EventRecord(channel, type, result, ""));
        loop.Advance(100);
    };
    // Ringing ignored by the setting: on-hook, and nothing shown.
    form->mState = 2;
    // With the setting on, the ring that the table shows moving state 2 to 6 leaves the state
    // alone, and the line is put on-hook instead.
    form->mIgnoreRing = true;
    box->TakeCalls();
    send(3, 0);
    EXPECT_EQ(boxCalls(), QStringList{"QNV_SetDevCtrl(0,2,0)"});
    EXPECT_EQ(form->mState, 2);
    EXPECT_FALSE(windowText().contains(U("来电振铃")));
    form->mIgnoreRing = false;

    // A hook change while the line probe is out changes nothing.
    form->mState = 3;
    form->mOutgoingNumber = "10086";
    form->CheckLineState();
    // Takes the call of the first probe off the record, so that the empty list below speaks for
    // the hook change alone.
    boxCalls();
    send(100, 0);
    EXPECT_EQ(form->mState, 3);
    EXPECT_TRUE(boxCalls().isEmpty());
    // ... and a second probe is not sent while the first is out ...
    form->CheckLineState();
    EXPECT_TRUE(boxCalls().isEmpty());
    // ... until the first is given up, five seconds after it was sent.
    loop.Advance(4890);  // 100 ms went by with the hook change
    form->CheckLineState();
    EXPECT_TRUE(boxCalls().isEmpty());
    loop.Advance(10);
    form->CheckLineState();
    EXPECT_EQ(boxCalls(), QStringList{R"(QNV_General(0,85,3000,"0"))"});
    // Any line state answers the probe. The result 0 is neither of the values 2 and 3 that lead to
    // Ready in the table, yet the pending flag is cleared.
    send(70, 0);
    EXPECT_FALSE(form->mLineProbePending);
    // The probe is the voice box's alone.
    MMain::DeviceKind = 4;
    form->CheckLineState();
    EXPECT_FALSE(form->mLineProbePending);
    EXPECT_TRUE(boxCalls().isEmpty());
    MMain::DeviceKind = 1;

    // The service's own hook pulse neither answers a ring ...
    form->mState = 6;
    // Without the guard this same event answers the call, as the row "hook change answers" shows:
    // 6 goes to 8. With it the ring stays as it was.
    form->mHangupGuard = true;
    send(100, 1);
    EXPECT_EQ(form->mState, 6);
    // ... nor leaves the line off-hook in WaitOffHook without a number.
    form->mState = 3;
    form->mOutgoingNumber.clear();
    // With a number, the hook change in state 3 dials and leads to state 4. With none there is
    // nothing to dial, and the line goes back to Ready.
    send(100, 0);
    EXPECT_EQ(form->mState, 2);
    form->mHangupGuard = false;

    // Channel 1 of the record is shown as channel 2; channels past 8 are refused.
    form->txtOutput->clear();
    send(199, 0, 1);
    EXPECT_TRUE(windowText().contains(U("通道2: 设备通讯出错")));
    form->txtOutput->clear();
    send(199, 0, 9);
    EXPECT_FALSE(windowText().contains(U("设备通讯出错")));

    // A short record is refused.
    form->txtOutput->clear();
    form->ProcEvent(0, plat::Record(100, 0));
    EXPECT_TRUE(windowText().isEmpty());
}

// Fixes the limit from both sides: six cuts raise the counter to 6 and start nothing, the seventh
// starts one new detection.
TEST_F(Devices, TheSeventhLineCutOffHookDetectsAgainAndTheSixthDoesNot) {
    MMain::DeviceKind = 1;
    choose(2);
    ASSERT_TRUE(form->CheckDeviceImp());
    loop.Advance(2000);
    form->mState = 4;
    form->mLineCutCount = 0;
    // Detections are counted by their trace line in the log. The one made above is already in it,
    // so the test compares with this number and not with zero.
    int detections = log().count("\tCheckDeviceImp");
    for (int i = 0; i < 6; ++i) form->ProcEvent(0, EventRecord(0, 18, 0, ""));
    // Longer than the delay of the check timer, so a detection wrongly started by the sixth cut
    // would have shown by now.
    loop.Advance(1000);
    EXPECT_EQ(form->mLineCutCount, 6);
    EXPECT_EQ(log().count("\tCheckDeviceImp"), detections);
    // The seventh cut must arrive in a state in which cuts are counted; from Ready it would not
    // raise the counter.
    form->mState = 4;
    form->ProcEvent(0, EventRecord(0, 18, 0, ""));
    EXPECT_EQ(log().count("\tCheckDeviceImp"), detections);  // not inside the handler
    loop.Advance(600);
    EXPECT_EQ(log().count("\tCheckDeviceImp"), detections + 1);
    // The timer switches itself off when it has started the detection; left on, it would detect
    // again and again.
    EXPECT_FALSE(form->tmrStartCheck->Enabled());
}

TEST_F(Devices, EventsArriveThroughTheHookOnTheMainWindowUntilTheDeviceCloses) {
    MMain::DeviceKind = 1;
    choose(2);
    ASSERT_TRUE(form->CheckDeviceImp());
    loop.Advance(2000);
    ASSERT_EQ(form->mState, 2);  // the probe's answer brought Ready
    // SendMessage returns only after the window has handled the message, so the new state can be
    // checked on the next line without advancing the time.
    EXPECT_EQ(plat::SendMessage(form->hWnd(), kDeviceEventMessage, 0, 0, EventRecord(0, 1, 0, "")), 0);
    EXPECT_EQ(form->mState, 4);
    box->TakeCalls();
    form->CloseDevice();
    EXPECT_FALSE(form->mZpWindowMsg);
    form->txtOutput->clear();
    // The same kind of message to the same window, now with the hook gone: that nothing is shown
    // proves that the events stop with the device.
    plat::SendMessage(form->hWnd(), kDeviceEventMessage, 0, 0, EventRecord(0, 199, 0, ""));
    EXPECT_FALSE(windowText().contains(U("设备通讯出错")));
    EXPECT_TRUE(log().contains("\tUnHookZp"));
    EXPECT_TRUE(log().contains(U("设备已关闭")));
    EXPECT_EQ(boxCalls({"QNV_CloseDevice"}), QStringList{"QNV_CloseDevice(255,0)"});
    // Closing the soft-phone leaves the box alone.
    MMain::DeviceKind = 4;
    // With kind 4 the same method takes the other branch: it reports the soft-phone's control as
    // closed and makes no close call to the box.
    form->txtOutput->clear();
    form->CloseDevice();
    EXPECT_TRUE(windowText().contains(U("软电话控制已关闭")));
    EXPECT_FALSE(windowText().contains(U("设备已关闭")));
    EXPECT_TRUE(boxCalls({"QNV_CloseDevice"}).isEmpty());
}

// ---- detection ------------------------------------------------------------------------------

TEST_F(Devices, OneBoxIsFoundReportedAsType2AndThenReady) {
    choose(2);
    ASSERT_TRUE(form->CheckDevice());
    EXPECT_EQ(MMain::DeviceKind, 1);
    EXPECT_EQ(form->lblDevice->text(), U("已连接子佩语音盒"));
    EXPECT_EQ(form->mDeviceName, form->optDeviceOpts(2)->text());
    EXPECT_EQ(form->mChannel, 0);
    EXPECT_EQ(form->mDeviceSerial, 20230001);
    // The detection succeeds before the line is known to work. The probe is still out here, and
    // its answer within the next two seconds brings state 2.
    EXPECT_TRUE(form->mLineProbePending);
    EXPECT_EQ(form->cboDevices->count(), 1);
    loop.Advance(2000);
    EXPECT_FALSE(form->mLineProbePending);
    EXPECT_EQ(form->mState, 2);
    QStringList r = reports();
    ASSERT_GE(r.size(), 3);
    // The SIP soft-phone's own check reports itself (type 4) before the box.
    QStringList boxReports = r.filter("\"state\":7");
    boxReports.removeIf([](const QString& x) { return x.contains("\"type\":4, \"success\""); });
    EXPECT_EQ(boxReports, QStringList{deviceState(20230001, "2", true)});
    // Ready has to be the last report: clients learn of the device first and of a usable line
    // afterwards.
    EXPECT_EQ(r.last(), state(2, ""));
    EXPECT_EQ(box->Param(0, 9), 50);
    EXPECT_EQ(box->Param(0, 1), 8);
    EXPECT_FALSE(form->SessionConfig->Exists(rt::Value("serial")));  // no serial was wanted
    EXPECT_TRUE(windowText().contains(U("初始化设备成功 通道数:1")));
    EXPECT_FALSE(windowText().contains(U("不一致")));
    // The detection applies the settings without their messages.
    EXPECT_FALSE(windowText().contains(U("录音文件保存路径:")));
}

// The state-7 reports without the SIP soft-phone's own (type 4) report.
QStringList withoutSipCheck(QStringList reports) {
    reports.removeIf([](const QString& x) { return x.contains("\"type\":4, \"success\""); });
    return reports;
}

TEST_F(Devices, NoBoxOrAnOptionWithoutADeviceFindsNothing) {
    struct Case {
        const char* name;
        int option;
        bool pulled;
    };
    for (const Case& c : {Case{"no box", 2, true}, Case{"option 1", 1, false}, Case{"option 3", 3, false}}) {
        SCOPED_TRACE(c.name);
        // Plugs the box in again after the case that pulled it, so that options 1 and 3 find
        // nothing although a box is there.
        box->Reset();
        if (c.pulled) box->PullUsb();
        loop.Advance(100);
        box->TakeCalls();
        form->txtOutput->clear();
        int before = reports().size();
        choose(c.option);
        EXPECT_FALSE(form->CheckDeviceImp());
        loop.Advance(100);
        EXPECT_EQ(MMain::DeviceKind, 0);
        EXPECT_EQ(form->lblDevice->text(), U("未检测到设备"));
        EXPECT_EQ(withoutSipCheck(reports().mid(before).filter("\"state\":7")), QStringList{deviceState(0, "0", false)});
        bool opened = !boxCalls({"QNV_OpenDevice"}).isEmpty();
        // Option 2 tries to open the box and fails on the missing one. The other two must not even
        // try, and so show no failed initialization either.
        EXPECT_EQ(opened, c.pulled);
        EXPECT_EQ(windowText().contains(U("初始化设备失败")), c.pulled);
        // The flag has to be cleared on the failing path too. While it is set, clicks on the
        // options start no timer and the timer itself only waits.
        EXPECT_FALSE(form->mChecking);
    }
}

// A detection run from Ready takes the line back to 0 first: the clients see
// the line leave Ready, and come back to it only when the box is found again.
TEST_F(Devices, ADetectionFromReadyReportsStateZeroFirst) {
    struct Case {
        const char* name;
        int option;          // the kind detected from Ready
        QStringList states;  // the call-state reports after the detection starts
    };
    for (const Case& c : {Case{"box found again", 2, {ClientText::StateOnly(0), state(2, "")}},
                          Case{"no device of the kind", 3, {ClientText::StateOnly(0)}}}) {
        SCOPED_TRACE(c.name);
        // Each case needs a real way into Ready, so the device is closed and found again before
        // the part that is tested.
        form->CloseDevice();
        box->Reset();
        choose(2);
        ASSERT_TRUE(form->CheckDeviceImp());
        loop.Advance(2000);
        ASSERT_EQ(form->mState, 2);
        const int before = reports().size();
        choose(c.option);
        EXPECT_EQ(form->CheckDeviceImp(), c.option == 2);
        loop.Advance(2000);
        // The character class takes the states 0 to 6 and 8 and leaves out 7, which is the device
        // report and not a state of the line. The comma or brace behind it ends the number.
        EXPECT_EQ(reports().mid(before).filter(QRegularExpression("onCallStateChange.*\"state\":[0-68][,}]")), c.states);
    }
}

TEST_F(Devices, SharedOpensTryElevenChannels) {
    MMain::OptMp = true;
    MMain::DeviceKind = 1;
    MMain::SipMode = false;
    // One channel more than ten is taken, so all eleven attempts fail and the initialization gives
    // up. With two taken, the third attempt succeeds and the window, counting from 1, names
    // channel 3.
    box->SetTakenChannels(11);
    EXPECT_FALSE(form->InitDevice(true));
    for (int n = 1; n <= 11; ++n) EXPECT_TRUE(windowText().contains(U("通道") + QString::number(n) + U("已被占用"))) << n;
    EXPECT_EQ(boxCalls({"QNV_OpenDevice"}).size(), 11);
    box->SetTakenChannels(2);
    form->txtOutput->clear();
    EXPECT_TRUE(form->InitDevice(true));
    EXPECT_TRUE(windowText().contains(U("通道3空闲")));
}

// Shows how the serial wanted in MMain::DeviceSn picks a channel among several, and that the rest
// of the initialization then goes to that channel. An unmatched serial is no failure: channel 0 is
// used and the mismatch is shown.
TEST_F(Devices, TheWantedSerialChoosesTheChannel) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> serials;
        const char* wanted;
        int channel;
        int serial;
        bool mismatch;
    };
    // Serials are compared as numbers, so "0222" finds 222 on channel 1. Of {222, 111, 222} the
    // last match, channel 2, is taken. In the case of ten the wanted 333 sits at index 9, outside
    // the indexes 0 to 8, and the choice falls back to channel 0 with serial 111.
    for (const Case& c : {Case{"no channel has it", {111, 222}, "333", 0, 111, true},
                          Case{"two channels have it: the higher wins", {222, 111, 222}, "222", 2, 222, false},
                          Case{"the first has it", {111, 222}, "111", 0, 111, false},
                          Case{"the wanted serial's number value", {111, 222}, "0222", 1, 222, false},
                          Case{"only the tenth has it: past the nine channels served",
                               {111, 2, 3, 4, 5, 6, 7, 8, 9, 333}, "333", 0, 111, true}}) {
        SCOPED_TRACE(c.name);
        box->Reset();
        // The second argument is the capability word of the channels; 2048 is 1 << 11, the bit for
        // polarity detection that is checked at the end of the case.
        box->SetChannels(c.serials, 2048);
        MMain::DeviceSn = c.wanted;
        MMain::DeviceKind = 1;
        MMain::SipMode = false;
        form->txtOutput->clear();
        // The serial is stored only on a match, so one left by an earlier case would hide a wrong
        // store in a case with a mismatch.
        form->SessionConfig->RemoveAll();
        box->TakeCalls();
        ASSERT_TRUE(form->InitDevice(true));
        EXPECT_EQ(form->mChannel, c.channel);
        EXPECT_EQ(form->mDeviceSerial, c.serial);
        EXPECT_EQ(form->cboDevices->count(), static_cast<int>(c.serials.size()));
        EXPECT_EQ(form->cboDevices->currentIndex(), c.channel);
        EXPECT_EQ(windowText().contains(U("设备序列号和调度指定序列号不一致")), c.mismatch);
        EXPECT_EQ(form->SessionConfig->Exists(rt::Value("serial")), !c.mismatch);
        if (!c.mismatch) {
            EXPECT_EQ(form->SessionConfig->Item(rt::Value("serial")).ToLong(), c.serial);
        }
        for (std::size_t i = 0; i < c.serials.size(); ++i)
            EXPECT_TRUE(windowText().contains(U("通道") + QString::number(i + 1) + U(" 序列号:") +
                                              QString::number(c.serials[i])));
        // The end-of-line anchor belongs to the test: without it a longer serial that begins with
        // the same digits would pass too.
        EXPECT_TRUE(QRegularExpression(U("设备序列号:") + QString::number(c.serial) + "$",
                                       QRegularExpression::MultilineOption)
                        .match(windowText())
                        .hasMatch());
        const QStringList calls =
            boxCalls({"QNV_Event", "QNV_SetDevCtrl", "QNV_SetParam", "QNV_GetDevCtrl", "QNV_General"});
        QStringList events = calls.filter("QNV_Event(");
        ASSERT_EQ(events.size(), 1);
        // Only the channel and the second argument are compared; what follows them is left open.
        EXPECT_TRUE(events[0].startsWith("QNV_Event(" + QString::number(c.channel) + ",30,")) << events[0].toStdString();
        // The start values, the microphone test and the line probe, all on the chosen channel.
        const QString ch = QString::number(c.channel);
        // Leaves out the first call and compares all others exactly. As there is just one
        // QNV_Event, this also proves that it comes first, so events are asked for before the
        // settings and the probe go out.
        EXPECT_EQ(QStringList(calls.mid(1)),
                  (QStringList{"QNV_SetDevCtrl(" + ch + ",5,0)", "QNV_SetDevCtrl(" + ch + ",6,-1)",
                               "QNV_SetParam(" + ch + ",9,50)", "QNV_SetParam(" + ch + ",1,8)",
                               "QNV_GetDevCtrl(" + ch + ",31)", "QNV_General(" + ch + ",85,3000,\"0\")"}));
        EXPECT_TRUE(form->IsPolarityDetectSupported());
        form->CloseDevice();
    }
}

TEST_F(Devices, LevelsDtmfAndTheMicrophoneLink) {
    MMain::DeviceKind = 1;
    MMain::SipMode = false;
    ASSERT_TRUE(form->InitDevice(false));
    // In box mode a level goes to three places: to the box as parameter 51 for the earphone or 50
    // for the microphone, to the session settings, and to the window as a message.
    form->SetSpkVolumn(7);
    form->SetMicVolumn(5);
    EXPECT_EQ(box->Param(0, 51), 7);
    EXPECT_EQ(box->Param(0, 50), 5);
    EXPECT_EQ(form->GetSpkVolumn(), 7);
    EXPECT_EQ(form->GetMicVolumn(), 5);
    EXPECT_EQ(form->SessionConfig->Item(rt::Value("spkAM")).ToLong(), 7);
    EXPECT_TRUE(windowText().contains(U("设置耳机音量值到:7")));
    EXPECT_TRUE(windowText().contains(U("设置麦克音量值到:5")));
    EXPECT_TRUE(windowText().contains(U("耳机音量:7")));
    EXPECT_TRUE(windowText().contains(U("麦克音量:5")));
    EXPECT_EQ(form->SessionConfig->Item(rt::Value("micAM")).ToLong(), 5);
    // SIP mode before the soft-phone exists: only stored.
    MMain::SipMode = true;
    // From here on any call for a parameter would be wrong: the level has to be kept in the form's
    // own member and read back from there.
    box->TakeCalls();
    form->SetSpkVolumn(3);
    EXPECT_EQ(form->mSpkLevel, 3);
    EXPECT_EQ(form->GetSpkVolumn(), 3);
    form->SetMicVolumn(6);
    EXPECT_EQ(form->mMicLevel, 6);
    EXPECT_EQ(form->GetMicVolumn(), 6);
    EXPECT_EQ(form->SessionConfig->Item(rt::Value("micAM")).ToLong(), 6);
    EXPECT_TRUE(boxCalls({"QNV_SetParam", "QNV_GetParam"}).isEmpty());
    // ... and the microphone link waits for the soft-phone: nothing at all happens.
    form->txtOutput->clear();
    form->ConnectMicToLine(true);
    EXPECT_TRUE(boxCalls({"QNV_SetDevCtrl"}).isEmpty());
    EXPECT_FALSE(windowText().contains(U("麦克和线路")));
    // DTMF goes to the box in either mode.
    form->BoxSendDTMF("123#");
    EXPECT_EQ(box->DtmfSent(0), "123#");
    MMain::SipMode = false;
    // AI mode never links the microphone to the line.
    MMain::OptAi = true;
    // Asked to link, AI mode writes 0 to control 7, just as for an unlink, and the message says
    // disconnected. The same request without AI mode writes -1.
    form->ConnectMicToLine(true);
    EXPECT_EQ(boxCalls({"QNV_SetDevCtrl"}), QStringList{"QNV_SetDevCtrl(0,7,0)"});
    EXPECT_TRUE(windowText().contains(U("麦克和线路的连接已断开")));
    MMain::OptAi = false;
    form->ConnectMicToLine(true);
    EXPECT_EQ(boxCalls({"QNV_SetDevCtrl"}), QStringList{"QNV_SetDevCtrl(0,7,-1)"});
    EXPECT_TRUE(windowText().contains(U("麦克和线路已连接")));
    // Polarity detection is bit 11 of the capabilities, alone.
    form->CloseDevice();
    box->Reset();
    // All lower bits are set except 2048, so the answer can depend on bit 11 alone and not on the
    // capabilities being zero as a whole.
    box->SetChannels({20230001}, 0x7fffffff & ~2048);
    ASSERT_TRUE(form->InitDevice(false));
    EXPECT_FALSE(form->IsPolarityDetectSupported());
}

TEST_F(Devices, OptionClicksStartTheCheckTimerUnlessACheckRuns) {
    // A click on any of the five options, as the user makes it.
    for (int i = 0; i <= 4; ++i) {
        SCOPED_TRACE(i);
        // Switched off before each click, so that a running timer proves this click and not the
        // one before it.
        form->tmrStartCheck->SetEnabled(false);
        const int clicks = log().count("\toptDeviceOpts_Click");
        form->optDeviceOpts(i)->click();
        EXPECT_EQ(log().count("\toptDeviceOpts_Click"), clicks + 1);
        EXPECT_TRUE(form->tmrStartCheck->Enabled());
    }
    form->tmrStartCheck->SetEnabled(false);
    form->sipAsDevice = false;
    form->optDeviceOpts_Click(4);
    EXPECT_TRUE(form->sipAsDevice);
    EXPECT_TRUE(MMain::SipMode);
    EXPECT_TRUE(form->tmrStartCheck->Enabled());
    form->tmrStartCheck->SetEnabled(false);
    // During a check a click still updates the mode, here back to false, but does not start the
    // timer, since a second detection must not be lined up behind the running one.
    form->mChecking = true;
    form->optDeviceOpts_Click(2);
    EXPECT_FALSE(MMain::SipMode);
    EXPECT_FALSE(form->tmrStartCheck->Enabled());
    // The timer waits while a check runs.
    form->tmrStartCheck->SetEnabled(true);
    // With a period of 500 ms the timer fires at 500 and 1000 within these 1200 ms, hence two
    // trace lines, and stays on because the check flag is set. The 500 ms further down bring the
    // third firing at 1500, which detects and stops it.
    loop.Advance(1200);
    EXPECT_TRUE(form->tmrStartCheck->Enabled());
    EXPECT_EQ(log().count("\ttmrStartCheck_Timer"), 2);
    form->mChecking = false;
    loop.Advance(500);
    EXPECT_FALSE(form->tmrStartCheck->Enabled());
    EXPECT_TRUE(log().contains("\tCheckDeviceImp"));
}

TEST_F(Devices, DoubleClickOnAnOptionChangesTheFlagsWithoutTheTraceAndStartsTheCheck) {
    auto dblClick = [&](int index) {
        QRadioButton* o = form->optDeviceOpts(index);
        // Sends only the double-click event, without the press and release around it, so the
        // effects seen belong to the double-click handler and not to an ordinary click.
        QMouseEvent e(QEvent::MouseButtonDblClick, QPointF(2, 2), o->mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(o, &e);
    };
    form->tmrStartCheck->SetEnabled(false);
    dblClick(4);
    EXPECT_TRUE(form->sipAsDevice);
    EXPECT_TRUE(MMain::SipMode);
    EXPECT_TRUE(form->tmrStartCheck->Enabled());
    EXPECT_FALSE(log().contains("\toptDeviceOpts_Click"));
    // While a check runs the double click changes nothing.
    form->tmrStartCheck->SetEnabled(false);
    form->mChecking = true;
    dblClick(2);
    // Here the two handlers differ: during a check a single click on option 2 would have set the
    // mode to false, whereas the double click leaves it as it is.
    EXPECT_TRUE(MMain::SipMode);
    EXPECT_FALSE(form->tmrStartCheck->Enabled());
    form->mChecking = false;
    dblClick(2);
    EXPECT_FALSE(MMain::SipMode);
    EXPECT_TRUE(form->tmrStartCheck->Enabled());
}

TEST_F(Devices, AnUnloadByTheProgramClosesTheBoxBeforeTheProcessEnds) {
    // Thrown in place of ending the process. Like a real exit it leaves Unload without returning
    // to it, but the test program lives on and can look at what was done before.
    struct Exited {};
    choose(2);
    ASSERT_TRUE(form->CheckDevice());
    boxCalls();
    // The close box only hides the window: the box stays open.
    form->Unload(FServer::vbFormControlMenu);
    EXPECT_TRUE(boxCalls({"QNV_CloseDevice"}).isEmpty());
    modSystemExecption::SetExitProcessForTests([](int) { throw Exited{}; });
    EXPECT_THROW(form->Unload(FServer::vbFormCode), Exited);
    // Takes the replacement out again before the checks below, so that none of the later tests
    // exits through a type local to this one.
    modSystemExecption::SetExitProcessForTests({});
    EXPECT_TRUE(MMain::Quitting);
    EXPECT_EQ(boxCalls({"QNV_CloseDevice"}), QStringList{"QNV_CloseDevice(255,0)"});
    EXPECT_FALSE(form->mZpWindowMsg);
    // The exit trace has to be the last line of the log: closing the box and removing the hook are
    // finished before it.
    EXPECT_TRUE(log().trimmed().endsWith("\tstart exit process"));
}

// The program's unload during a recording: the box's recordings are
// released (their files completed) before the box closes.
TEST_F(Devices, AnUnloadByTheProgramReleasesTheBoxsRecordingsBeforeClosingIt) {
    struct Exited {};
    choose(2);
    ASSERT_TRUE(form->CheckDevice());
    QTemporaryDir records;
    // Two recordings run at once, one for the call and one for everything, and each has its own
    // handle in the form. Real ones are needed, because the order in which their handles are
    // released is compared below.
    const std::int32_t call = form->StartBoxRecording(3, records.path() + "/call.wav");
    const std::int32_t all = form->StartBoxRecording(2, records.path() + "/all.wav");
    ASSERT_GT(call, 0);
    ASSERT_GT(all, 0);
    form->mChannels[form->mChannel].RecordHandle = call;
    form->mAllRecFileHandle = all;
    boxCalls();
    modSystemExecption::SetExitProcessForTests([](int) { throw Exited{}; });
    EXPECT_THROW(form->Unload(FServer::vbFormCode), Exited);
    modSystemExecption::SetExitProcessForTests({});
    const QString ch = QString::number(form->mChannel);
    // Both kinds are asked for in one look, so the list also gives their order: the call's
    // recording, then the other, then the close. A close ahead of the releases would fail here.
    EXPECT_EQ(boxCalls({"QNV_RecordFile", "QNV_CloseDevice"}),
              (QStringList{"QNV_RecordFile(" + ch + ",9," + QString::number(call) + ",0,\"\")",
                           "QNV_RecordFile(" + ch + ",9," + QString::number(all) + ",0,\"\")", "QNV_CloseDevice(255,0)"}));
    // A handle of zero means that no recording is held, so the released ones cannot be taken for
    // running recordings afterwards.
    EXPECT_EQ(form->mChannels[form->mChannel].RecordHandle, 0);
    EXPECT_EQ(form->mAllRecFileHandle, 0);
}

// ---- detection with the SIP side ------------------------------------------------------------------

// Detection on virtual time with the recording table of exports in place of
// the SIP library, so that the soft-phone's start succeeds on every machine.
class Detection : public BoxFormTest {
protected:
    void SetUp() override {
        BoxFormTest::SetUp();
        if (HasFatalFailure()) return;
        MMain::RollLogFile();
        MMain::ConfigFolder = dir.path() + "/";
        // The recorded calls are emptied and the module is put back to its start before the table
        // goes in, so no test sees a soft-phone that an earlier one started.
        fakesip::Reset();
        modPjSip::ResetForTests();
        cPjsip::SetApiForTests(fakesip::Table());
        setting("localSipMode", false);  // an account on a SIP server, unless a test says otherwise
        // The account has a server and a user but no password. As the last test of this fixture
        // shows, such an account counts as found without waiting for a registration result.
        setting("softPhoneSipUrl", "127.0.0.1:5070");
        setting("softPhoneUserName", "1001");
        box->TakeCalls();
    }
    void TearDown() override {
        BoxFormTest::TearDown();
        modPjSip::ResetForTests();
    }
    // Item with a second argument stores the value; with the key alone, as elsewhere in these
    // tests, it reads.
    void setting(const char* key, const rt::Value& value) { form->SessionConfig->Item(rt::Value(key), value); }
    void choose(int option) {
        for (int i = 0; i <= 4; ++i) form->optDeviceOpts(i)->setChecked(i == option);
    }
    // Looks for an open call among those since the last look and empties the record in doing so. A
    // second call right after it therefore returns false; ask once per step.
    bool boxOpened() {
        for (const vbox::SdkCall& c : box->TakeCalls())
            if (c.text.rfind("QNV_OpenDevice", 0) == 0) return true;
        return false;
    }
    // Reads the form's serial at the time of the call, so it has to be used after the detection
    // whose report it describes.
    QString sipFound(bool ok) {
        return ClientText::DeviceState(form->mDeviceSerial, "4", ok, form->GetServiceVersion());
    }
};

// Three ways to the soft-phone, each followed by a second detection with a box plugged in. The
// outcome to hold is kind 4 both times, and no attempt to open the box the second time.
TEST_F(Detection, TheSoftPhoneFoundOnceIsWhereEveryLaterDetectionGoes) {
    struct Case {
        const char* name;
        int option;
        bool sipAsDevice;
        bool boxPlugged;
        bool boxTried;
        bool sipAsDeviceAfter;  // set by the click on option 4 that the detection makes
    };
    // In the first case the box is tried, fails, and the detection clicks option 4, which sets
    // sipAsDevice. In the second the flag alone is enough to pass over the box. In the third
    // option 4 is already selected, so no click is made and the flag stays false.
    const Case cases[] = {
        {"option 0 without a box falls back to the soft-phone", 0, false, false, true, true},
        {"sipAsDevice wins over option 2", 2, true, true, false, true},
        {"option 4 already selected", 4, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A soft-phone once found decides all later detections, so the cases cannot share a form.
        // The fixture is taken down and set up again for each, and the framework's own TearDown
        // then serves the last one.
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        if (!c.boxPlugged) box->PullUsb();
        loop.Advance(100);
        box->TakeCalls();
        choose(c.option);
        form->sipAsDevice = c.sipAsDevice;
        const int before = reports().size();
        ASSERT_TRUE(form->CheckDeviceImp()) << form->txtOutput->toPlainText().toStdString();
        EXPECT_EQ(boxOpened(), c.boxTried);
        EXPECT_EQ(MMain::DeviceKind, 4);
        EXPECT_TRUE(MMain::SipMode);
        EXPECT_TRUE(form->optDeviceOpts(4)->isChecked());
        EXPECT_EQ(form->sipAsDevice, c.sipAsDeviceAfter);
        EXPECT_EQ(form->lblDevice->text(), U("已检测到SIP软电话"));
        EXPECT_EQ(form->mDeviceName, form->optDeviceOpts(4)->text());
        EXPECT_EQ(reports().mid(before).filter("\"state\":7"), QStringList{sipFound(true)});
        EXPECT_FALSE(form->mChecking);
        // With a box there now, the next detection still takes the soft-phone.
        box->Reset();
        box->TakeCalls();
        ASSERT_TRUE(form->CheckDeviceImp());
        EXPECT_FALSE(boxOpened());
        EXPECT_EQ(MMain::DeviceKind, 4);
    }
}

// Port 80 of a loopback address of its own, for the reachability test of
// local SIP mode; `address` stays empty when it cannot be had here.
struct DeviceServer {
    // A caller tests this for emptiness and skips if so; `why` then holds the system's reason for
    // the message.
    QString address;
    int fd = -1;
    QString why;
    DeviceServer() {
        std::random_device rd;
        for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
            const QString a = QStringLiteral("127.%1.%2.%3").arg(100 + rd() % 100).arg(1 + rd() % 250).arg(1 + rd() % 250);
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(80);
            at.sin_addr.s_addr = ::inet_addr(a.toLatin1().constData());
            // Listening is enough: the kernel completes incoming connections by itself, so the
            // address answers on port 80 although nothing here accepts them.
            if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(s, 8) == 0) {
                fd = s;
                address = a;
                return;
            }
            why = QString::fromLocal8Bit(std::strerror(errno));
            ::close(s);
            if (errno != EADDRINUSE) return;
        }
    }
    ~DeviceServer() {
        if (fd >= 0) ::close(fd);
    }
};

// Step 8 follows the setting softPhonePassword: local SIP mode derives an
// account password of its own, yet has no registration result to wait for.
TEST_F(Detection, ASoftPhoneWithoutAPasswordSettingIsReadyAtOnceInLocalSipMode) {
    QString why;
    // Local mode needs to reach the address, and not every machine lets a program send an ICMP
    // echo. The test is then skipped, as a failure would say nothing about the form.
    if (!icmpecho::EchoPermitted(&why)) GTEST_SKIP() << why.toStdString();
    DeviceServer server;
    if (server.address.isEmpty()) GTEST_SKIP() << "no port 80 on loopback: " << server.why.toStdString();
    struct Case {
        const char* name;
        bool local;
        const char* password;
        bool reportedAtOnce;
        bool ready;
    };
    // The password setting alone decides whether the device is reported at once. Becoming ready
    // needs local mode as well: the server account without a password is reported, yet its line
    // stays in state 0.
    const Case cases[] = {
        {"local, no password setting", true, "", true, true},
        {"local, a password setting", true, "secret", false, false},
        {"server account, no password setting", false, "", true, false},
        {"server account, a password", false, "secret", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        setting("localSipMode", rt::Value(c.local));
        setting("softPhoneSipUrl", rt::Value(server.address));
        setting("softPhonePassword", rt::Value(QString::fromLatin1(c.password)));
        choose(4);
        MMain::SipMode = true;
        const int before = reports().size();
        ASSERT_TRUE(form->CheckDeviceImp()) << log().right(2000).toStdString();
        EXPECT_EQ(MMain::localSipMode, c.local);
        loop.Advance(100);
        const QStringList sentNow = reports().mid(before);
        // With a password the list must be empty at this point, since the report then waits for a
        // registration result, and none is delivered in the test.
        EXPECT_EQ(sentNow.filter("\"state\":7"), c.reportedAtOnce ? QStringList{sipFound(true)} : QStringList{});
        EXPECT_EQ(form->mState, c.ready ? 2 : 0);
        EXPECT_EQ(form->txtOutput->toPlainText().contains(U("软电话控制已开启")), c.ready);
        // A registration is requested in all four cases, also in those that were reported without
        // waiting for its result.
        EXPECT_FALSE(fakesip::S().Named("Register").isEmpty());
    }
}

// checkDevice names a serial with "s"; without one (or with an empty one)
// the serial configured before (--sn=, or the list) still chooses the box.
TEST_F(Devices, CheckDeviceWithoutASerialKeepsTheConfiguredOne) {
    struct Case {
        const char* body;
        const char* serialAfter;
        int channel;
    };
    for (const Case& c : {Case{R"({"n":2})", "222", 1}, Case{R"({"n":2,"s":""})", "222", 1},
                          Case{R"({"n":2,"s":"111"})", "111", 0}}) {
        SCOPED_TRACE(c.body);
        form->CloseDevice();
        box->Reset();
        box->SetChannels({111, 222}, 2048);
        MMain::DeviceSn = "222";
        // Begins on an option other than the one requested, so that finding option 2 checked below
        // shows the effect of the request.
        choose(3);
        // The body's "n" is the option and "s" the serial. With no "s" or an empty one the
        // configured "222" stays and leads to channel 1; "111" replaces it and leads to channel 0.
        form->ProcessMessage(1, QString(R"({"t":4,"r":"checkDevice","i":1,"b":)") + c.body + "}");
        loop.Advance(600);  // the check runs 500 ms after the request
        // The window shows the device the client chose.
        for (int i = 0; i <= 4; ++i) EXPECT_EQ(form->optDeviceOpts(i)->isChecked(), i == 2) << "option " << i;
        EXPECT_EQ(MMain::DeviceSn, c.serialAfter);
        EXPECT_EQ(MMain::DeviceKind, 1);
        EXPECT_EQ(form->mChannel, c.channel);
        EXPECT_EQ(form->mDeviceSerial, QString(c.serialAfter).toInt());
    }
}

// A serial chosen in the list detects again at once, for that serial.
TEST_F(Devices, AClickInTheSerialListDetectsAtOnceForThatSerial) {
    box->SetChannels({111, 222}, 2048);
    choose(2);
    ASSERT_TRUE(form->CheckDeviceImp());
    ASSERT_EQ(form->cboDevices->count(), 2);
    EXPECT_EQ(form->mDeviceSerial, 111);
    const int detections = log().count("\tCheckDeviceImp");
    form->tmrStartCheck->SetEnabled(false);
    form->cboDevices->setCurrentIndex(1);
    // Changing the index by code does not emit activated, which Qt reserves for a choice by the
    // user, so the test emits it itself.
    emit form->cboDevices->activated(1);
    EXPECT_EQ(log().count("\tcboDevices_Click"), 1);
    // The count has risen before any virtual time has passed, so the handler called the detection
    // directly, unlike a click on an option, which goes through the timer.
    EXPECT_EQ(log().count("\tCheckDeviceImp"), detections + 1);  // no timer in between
    EXPECT_FALSE(form->tmrStartCheck->Enabled());
    EXPECT_EQ(MMain::DeviceSn, "222");
    EXPECT_EQ(form->mChannel, 1);
    EXPECT_EQ(form->mDeviceSerial, 222);
    // While a detection runs the click does nothing.
    form->mChecking = true;
    form->cboDevices->setCurrentIndex(0);
    emit form->cboDevices->activated(0);
    EXPECT_EQ(log().count("\tcboDevices_Click"), 1);
    EXPECT_EQ(MMain::DeviceSn, "222");
    form->mChecking = false;
}

}  // namespace
