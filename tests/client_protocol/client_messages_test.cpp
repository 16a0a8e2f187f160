/*
 * Feeds raw client lines to ClientMessages and compares what comes out with exact expected text. A
 * recording host stands between them: replies, broadcasts and the end of a SIP login land in one
 * list, the other recorded host calls in a second, so both content and order can be checked. One
 * interpreter lives through a whole test, so what a socket sent earlier decides how its later
 * lines are treated. The last two tests call the trace clipping and secret masking functions
 * directly, without a host.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <stdexcept>

#include "platform/core/winmsg.h"
#include "service/client_server/client_messages.h"
#include "service/foundation/dictionary.h"
#include "service/foundation/errors.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "tests/support/log_lines.h"

namespace {

// Records every call the interpreter makes, in order.
class FakeHost : public ClientRequestHost {
public:
    // Holds the host calls that are not outgoing texts. The getters for version and volumes leave
    // no entry, so a request that only reads, such as getVolumn, is expected with an empty list of
    // calls.
    QStringList log;
    // Outgoing texts in order: "1>" in front means sent to socket 1, "*>" means sent to every
    // client. A single list for both kinds lets a test see that a broadcast went out before the
    // reply.
    QStringList sent;
    // The switches stay set until the test changes them. SetMicVolumn throws before it logs, so a
    // failed call leaves no entry, while DoSipLogin logs first and its attempt stays visible.
    bool failMic = false;
    bool failSip = false;
    bool failGetMic = false;
    // The account DoSipLogin returns. 0 stands for a login that was not made, after which no
    // SipLoginAnswered is expected.
    std::int32_t sipAccount = 5;

    void SendData(std::int32_t sox, const QString& text) override { sent << QString::number(sox) + ">" + text; }
    void CloseClient(std::int32_t sox) override { log << "close " + QString::number(sox); }
    void SetHandshaked() override { log << "handshaked"; }
    void showMsg(const QString& msg, bool show) override { log << (show ? "msg " : "unshown msg ") + msg; }
    void NotifyClient(const QString& text) override { sent << "*>" + text; }
    QString GetServiceVersion() override { return "1.0.0.41"; }
    void ApplyPlayVolumn(std::int32_t l) override { log << "ApplyPlayVolumn " + QString::number(l); }
    void SetDeviceSn(const QString& s) override { log << "DeviceSn " + s; }
    void CheckDeviceOption(std::int16_t n) override { log << "CheckDevice " + QString::number(n); }
    void SetCid(const QString& c) override { log << "cid " + c; }
    void DeferCallTo(const QString& n) override { log << "DeferCallTo " + n; }
    std::int32_t GetSpkVolumn() override { return 3; }
    std::int32_t GetMicVolumn() override {
        if (failGetMic) throw rt::VbError(5, "no mixer");
        return 4;
    }
    void MergeSessionConfig(const Dictionary& c) override { log << "merge " + QString::number(c.Count()); }
    // A bool passed to arg() is written as a number, so true appears as 1 and false as 0. The
    // expected "ApplySettings 1" and "DoHangup 0 1" further down rely on this.
    void ApplySettings(bool show) override { log << QString("ApplySettings %1").arg(show); }
    void SetMicVolumn(std::int32_t l) override {
        if (failMic) throw rt::VbError(5, "mic failed");
        log << "SetMicVolumn " + QString::number(l);
    }
    void SetSpkVolumn(std::int32_t l) override { log << "SetSpkVolumn " + QString::number(l); }
    void BoxSendDTMF(const QString& d) override { log << "DTMF " + d; }
    void DeferPlay(const QString& f, bool on, bool ov) override { log << QString("DeferPlay %1 %2 %3").arg(f).arg(on).arg(ov); }
    void DeferPausePlay() override { log << "pause"; }
    void DeferResumePlay() override { log << "resume"; }
    void DoStopPlay(const QString& f, bool nd) override { log << QString("DoStopPlay '%1' %2").arg(f).arg(nd); }
    // The third argument, the password, is left unnamed and out of the log; only the server and
    // the user name are compared.
    std::int32_t DoSipLogin(const QString& u, const QString& n, const QString&) override {
        log << "SipLogin " + u + " " + n;
        if (failSip) throw std::runtime_error("login failed");  // not a run-time error of ours: failed all the same
        return sipAccount;
    }
    void DoSipLogout(std::int32_t a) override { log << "SipLogout " + QString::number(a); }
    // Recorded with the sent texts and not in the log, because the rule to test is its place after
    // the broadcast and the reply.
    void SipLoginAnswered(std::int32_t a) override { sent << "answered " + QString::number(a); }
    void DoHangup(bool k, bool r) override { log << QString("DoHangup %1 %2").arg(k).arg(r); }
    void DoOffhook() override { log << "DoOffhook"; }
    void HideWindow() override { log << "hide"; }
    void ShowWindow() override { log << "show"; }
    void CloseService() override { log << "close service"; }
};

// Gives each test a fresh host, interpreter and virtual loop, so connection state built up by one
// test cannot reach another.
class Messages : public ::testing::Test {
protected:
    plat::VirtualLoop loop;
    FakeHost host;
    // Built from the host, so it has to be declared after it: members are constructed in the order
    // of their declaration.
    ClientMessages cm{host};
    void SetUp() override {
        // The loop is a member of the fixture while the platform layer keeps only a pointer to it.
        // TearDown therefore takes the pointer back before the object goes away.
        plat::SetLoop(&loop);
        // MMain's settings are shared by the whole process. Without this reset, a log path or
        // verbose flag set by a test that stopped early would still hold in the next one.
        MMain::ResetState();
    }
    void TearDown() override { plat::SetLoop(nullptr); }
    // Returns only the texts caused by this one line, since sent is emptied first. The log is not
    // emptied: it keeps growing over several calls, and a test that wants the calls of one line
    // has to clear it itself. Lines go to socket 1 unless another number is given.
    QStringList run(const QString& line, int sox = 1) {
        host.sent.clear();
        cm.ProcessMessage(sox, line);
        return host.sent;
    }
};

// The user name arrives with the handshake (type 0) but is shown only at the login (type 2), so
// the interpreter has to keep it between the two lines.
TEST_F(Messages, HandshakeLoginAndHeartbeat) {
    EXPECT_EQ(run(R"({"t":0,"b":{"user":"u1"}})"), QStringList{R"(1>{"type":1,"sys":{"heartbeat":600}, "code":200, "body":{}})"});
    EXPECT_EQ(host.log, (QStringList{QString::fromUtf8("msg 客户端 1已握手连接"), "handshaked"}));
    // One login line gives two texts in a fixed order: the plain type 3 acknowledgement first,
    // then the message carrying the version that the host reported.
    EXPECT_EQ(run(R"({"t":2})"), (QStringList{R"(1>{"type":3})",
                                              R"(1>{"type":4,"route":"onMessage", "code":200, "body":{"version":"1.0.0.41"}})"}));
    EXPECT_TRUE(host.log.contains(QString::fromUtf8("msg 客户端已成功登录,用户:u1")));
    EXPECT_TRUE(host.log.contains(QString::fromUtf8("msg 服务版本:1.0.0.41")));
    // A handshake without a user stores an empty one.
    run(R"({"t":0,"b":{}})", 2);
    // Cleared so that first() below is the login message of socket 2. Its text ends right after
    // the colon, which shows that "u1" from socket 1 was not used.
    host.log.clear();
    run(R"({"t":2})", 2);
    EXPECT_EQ(host.log.first(), QString::fromUtf8("msg 客户端已成功登录,用户:"));
    // A heartbeat is answered with its own type. Types 1 and 5 after it get no answer at all.
    EXPECT_EQ(run(R"({"t":3})"), QStringList{R"(1>{"type":3})"});
    EXPECT_TRUE(run(R"({"t":1})").isEmpty());
    EXPECT_TRUE(run(R"({"t":5})").isEmpty());
}

// Drives the routes through one connection and checks reply and host calls together. The id comes
// back in its JSON form: 7 and 7.5 as numbers, "a1" in quotes with inner quotes escaped again,
// true as it is; a missing id or an object becomes null. An unknown or missing route is still
// answered with 200, while scanDevices, getMac and close send nothing here, close not even with
// "m":0.
TEST_F(Messages, RequestRepliesFollowTheRouteTable) {
    run(R"({"t":3})");
    // An empty calls list is a check too: nothing recorded may have run. Values are converted
    // before use: a volume of "2.5" reaches the host as 2, "" skips the call and still gives 200,
    // and "abc" gives 500 with "Type mismatch". A step that fails leaves its default and the rest
    // goes on: play with "online":"x" is still deferred with online 1 and overlap 0, though the
    // reply is 500. A missing "b" is an error only for routes that need it, so setConfig without
    // one still answers 200.
    struct Case { const char* line; QStringList replies; QStringList calls; } cases[] = {
        {R"({"t":4,"r":"makeCall","i":7,"b":{"to":"10086","cid":"c9"}})",
         {R"(1>{"type":4,"id":7, "code":200, "body":{}})"}, {"cid c9", "DeferCallTo 10086"}},
        {R"({"t":4,"r":"setMicVolumn","i":8,"b":{}})", {R"(1>{"type":4,"id":8, "code":200, "body":{}})"}, {}},
        {R"({"t":4,"r":"setMicVolumn","i":8,"b":{"volumn":6}})", {R"(1>{"type":4,"id":8, "code":200, "body":{}})"},
         {"SetMicVolumn 6"}},
        {R"({"t":4,"r":"getVolumn","i":9,"m":1})",
         {R"(1>{"type":4,"id":9, "code":200, "body":{"spkVolumn":3,"micVolumn":4}})"}, {}},
        {R"({"t":4,"r":"hangUp","i":10,"m":1})", {}, {"DoHangup 0 0"}},
        {R"({"t":4,"r":"hangUp","i":10,"b":{"soft":true}})", {R"(1>{"type":4,"id":10, "code":200, "body":{}})"},
         {"DoHangup 0 1"}},
        {R"({"t":4,"r":"scanDevices","i":11})", {}, {}},
        {R"({"t":4,"r":"getMac","i":11})", {}, {}},
        {R"({"t":4,"r":"noSuchRoute","i":12})", {R"(1>{"type":4,"id":12, "code":200, "body":{}})"}, {}},
        {R"({"t":4,"r":"ping","i":"a1"})", {R"(1>{"type":4,"id":"a1", "code":200, "body":{}})"}, {}},
        {R"({"t":4,"r":"ping"})", {R"(1>{"type":4,"id":null, "code":200, "body":{}})"}, {}},
        {R"({"t":4,"r":"ping","i":7.5})", {R"(1>{"type":4,"id":7.5, "code":200, "body":{}})"}, {}},
        {R"({"t":4,"r":"ping","i":true})", {R"(1>{"type":4,"id":true, "code":200, "body":{}})"}, {}},
        {R"({"t":4,"r":"ping","i":null})", {R"(1>{"type":4,"id":null, "code":200, "body":{}})"}, {}},
        {R"({"t":4,"r":"ping","i":{"n":1}})", {R"(1>{"type":4,"id":null, "code":200, "body":{}})"}, {}},
        {R"({"t":4,"r":"ping","i":"a\"b"})", {R"(1>{"type":4,"id":"a\"b", "code":200, "body":{}})"}, {}},
        {R"({"t":4,"r":"setSpkVolumn","i":14,"b":{"volumn":"abc"}})",
         {R"(1>{"type":4,"id":14, "code":500, "body":{"error":"Type mismatch"}})"}, {}},
        {R"({"t":4,"r":"setSpkVolumn","i":15})",
         {R"(1>{"type":4,"id":15, "code":500, "body":{"error":"Object variable or With block variable not set"}})"}, {}},
        {R"({"t":4,"r":"checkDevice","i":16,"b":{"n":2,"s":"SN1"}})", {R"(1>{"type":4,"id":16, "code":200, "body":{}})"},
         {"DeviceSn SN1", "CheckDevice 2"}},
        {R"({"t":4,"r":"play","i":17,"b":{"file":"/a.wav"}})", {R"(1>{"type":4,"id":17, "code":200, "body":{}})"},
         {"DeferPlay /a.wav 1 0"}},
        {R"({"t":4,"r":"stopPlay","i":18})", {R"(1>{"type":4,"id":18, "code":500, "body":{"error":"Object variable or With block variable not set"}})"},
         {"DoStopPlay '' 0"}},
        {R"({"t":4,"r":"setConfig","i":19,"b":{"config":{"a":1,"b":2}}})",
         {R"(1>{"type":4,"id":19, "code":200, "body":{}})"}, {"merge 2", "ApplySettings 1"}},
        {R"({"t":4,"r":"sendDTMF","i":20,"b":{"dtmf":"12#"}})", {R"(1>{"type":4,"id":20, "code":200, "body":{}})"},
         {"DTMF 12#"}},
        {R"({"t":4,"r":"close","i":21})", {}, {"close service"}},
        {R"({"t":4,"r":"setPlayVolumn","i":22,"b":{"volumn":60}})", {R"(1>{"type":4,"id":22, "code":200, "body":{}})"},
         {"ApplyPlayVolumn 60"}},
        {R"({"t":4,"r":"setPlayVolumn","i":23,"b":{"volumn":"2.5"}})", {R"(1>{"type":4,"id":23, "code":200, "body":{}})"},
         {"ApplyPlayVolumn 2"}},
        {R"({"t":4,"r":"setPlayVolumn","i":24,"b":{"volumn":""}})", {R"(1>{"type":4,"id":24, "code":200, "body":{}})"}, {}},
        {R"({"t":4,"r":"setPlayVolumn","i":25,"b":{"volumn":"loud"}})",
         {R"(1>{"type":4,"id":25, "code":500, "body":{"error":"Type mismatch"}})"}, {}},
        {R"({"t":4,"r":"setPlayVolumn","i":26,"m":1,"b":{"volumn":5}})", {}, {"ApplyPlayVolumn 5"}},
        {R"({"t":4,"r":"setSessionConfig","i":27,"b":{"config":{"a":1}}})", {R"(1>{"type":4,"id":27, "code":200, "body":{}})"}, {}},
        {R"({"t":4,"r":"pause","i":28})", {R"(1>{"type":4,"id":28, "code":200, "body":{}})"}, {"pause"}},
        {R"({"t":4,"r":"resume","i":29,"b":7})", {R"(1>{"type":4,"id":29, "code":200, "body":{}})"}, {"resume"}},
        {R"({"t":4,"r":"sipLogout","i":30,"b":{"accId":3}})", {R"(1>{"type":4,"id":30, "code":200, "body":{}})"},
         {"SipLogout 3"}},
        // the failed read leaves 0 and the logout still runs
        {R"({"t":4,"r":"sipLogout","i":31,"b":{"accId":"x"}})",
         {R"(1>{"type":4,"id":31, "code":500, "body":{"error":"Type mismatch"}})"}, {"SipLogout 0"}},
        {R"({"t":4,"r":"hide","i":32})", {R"(1>{"type":4,"id":32, "code":200, "body":{}})"}, {"hide"}},
        {R"({"t":4,"r":"show","i":33})", {R"(1>{"type":4,"id":33, "code":200, "body":{}})"}, {"show"}},
        {R"({"t":4,"r":"Show","i":34})", {R"(1>{"type":4,"id":34, "code":200, "body":{}})"}, {}},  // routes are case-sensitive
        {R"({"t":4,"r":"makeCall","i":35,"b":{"to":"10010"}})", {R"(1>{"type":4,"id":35, "code":200, "body":{}})"},
         {"DeferCallTo 10010"}},  // no cid: the last one stays
        {R"({"t":4,"r":"makeCall","i":36,"b":{"to":"10011","cid":""}})", {R"(1>{"type":4,"id":36, "code":200, "body":{}})"},
         {"DeferCallTo 10011"}},
        // without "b": what can run without the body runs, and the reply is 500
        {R"({"t":4,"r":"makeCall","i":37})",
         {R"(1>{"type":4,"id":37, "code":500, "body":{"error":"Object variable or With block variable not set"}})"},
         {"DeferCallTo "}},
        {R"({"t":4,"r":"checkDevice","i":38,"b":{}})", {R"(1>{"type":4,"id":38, "code":200, "body":{}})"},
         {"CheckDevice 0"}},
        {R"({"t":4,"r":"checkDevice","i":39,"b":{"n":4,"s":""}})", {R"(1>{"type":4,"id":39, "code":200, "body":{}})"},
         {"CheckDevice 4"}},
        {R"({"t":4,"r":"checkDevice","i":40})",
         {R"(1>{"type":4,"id":40, "code":500, "body":{"error":"Object variable or With block variable not set"}})"},
         {"CheckDevice 0"}},
        {R"({"t":4,"r":"setSpkVolumn","i":41,"b":{"volumn":7}})", {R"(1>{"type":4,"id":41, "code":200, "body":{}})"},
         {"SetSpkVolumn 7"}},
        {R"({"t":4,"r":"setSpkVolumn","i":42,"b":{"volumn":""}})", {R"(1>{"type":4,"id":42, "code":200, "body":{}})"}, {}},
        {R"({"t":4,"r":"sendDTMF","i":43,"b":{"dtmf":""}})", {R"(1>{"type":4,"id":43, "code":200, "body":{}})"}, {}},
        {R"({"t":4,"r":"sendDTMF","i":44,"b":{"dtmf":123}})", {R"(1>{"type":4,"id":44, "code":200, "body":{}})"},
         {"DTMF 123"}},
        {R"({"t":4,"r":"play","i":45,"b":{"file":"/b.wav","online":false,"overlap":true}})",
         {R"(1>{"type":4,"id":45, "code":200, "body":{}})"}, {"DeferPlay /b.wav 0 1"}},
        {R"({"t":4,"r":"play","i":46,"b":{"file":"/c.wav","online":0,"overlap":1}})",
         {R"(1>{"type":4,"id":46, "code":200, "body":{}})"}, {"DeferPlay /c.wav 0 1"}},
        {R"({"t":4,"r":"play","i":47,"b":{"online":false}})", {R"(1>{"type":4,"id":47, "code":200, "body":{}})"}, {}},
        {R"({"t":4,"r":"play","i":48,"b":{"file":"/d.wav","online":"x"}})",
         {R"(1>{"type":4,"id":48, "code":500, "body":{"error":"Type mismatch"}})"}, {"DeferPlay /d.wav 1 0"}},
        {R"({"t":4,"r":"stopPlay","i":49,"b":{"file":"/a.wav","noDelay":true}})",
         {R"(1>{"type":4,"id":49, "code":200, "body":{}})"}, {"DoStopPlay '/a.wav' 1"}},
        {R"({"t":4,"r":"setConfig","i":50,"b":{}})", {R"(1>{"type":4,"id":50, "code":200, "body":{}})"},
         {"ApplySettings 1"}},
        {R"({"t":4,"r":"setConfig","i":51})", {R"(1>{"type":4,"id":51, "code":200, "body":{}})"}, {"ApplySettings 1"}},
        {R"({"t":4,"r":"setConfig","i":52,"b":{"config":3}})",
         {R"(1>{"type":4,"id":52, "code":500, "body":{"error":"Type mismatch"}})"}, {"ApplySettings 1"}},
        {R"({"t":4,"r":"offHook","i":53})", {R"(1>{"type":4,"id":53, "code":200, "body":{}})"}, {"DoOffhook"}},
        {R"({"t":4,"r":"hangUp","i":54})",
         {R"(1>{"type":4,"id":54, "code":500, "body":{"error":"Object variable or With block variable not set"}})"},
         {"DoHangup 0 0"}},
        {R"({"t":4,"r":"hangUp","i":58,"b":{}})", {R"(1>{"type":4,"id":58, "code":200, "body":{}})"}, {"DoHangup 0 0"}},
        {R"({"t":4,"i":55})", {R"(1>{"type":4,"id":55, "code":200, "body":{}})"}, {}},
        {R"({"t":4,"r":null,"i":56})", {R"(1>{"type":4,"id":56, "code":200, "body":{}})"}, {}},
        {R"({"t":4,"r":"getVolumn"})", {R"(1>{"type":4,"id":null, "code":200, "body":{"spkVolumn":3,"micVolumn":4}})"}, {}},
        {R"({"t":4,"r":"close","i":57,"m":0})", {}, {"close service"}},
    };
    for (auto& c : cases) {
        // Needed for each row because run() empties only the sent texts; otherwise the calls of
        // earlier rows would be compared again.
        host.log.clear();
        // Both lists are joined into one plain string so that a mismatch prints readable text, and
        // the request line is added to name the row. EXPECT lets the remaining rows run after a
        // failure.
        EXPECT_EQ(run(QString::fromUtf8(c.line)).join('\n').toStdString(), c.replies.join('\n').toStdString()) << c.line;
        EXPECT_EQ(host.log.join('\n').toStdString(), c.calls.join('\n').toStdString()) << c.line;
    }
}

// "m" present and neither 0 nor false: no reply, whether the request
// succeeds or fails; the handler runs either way. getVolumn answers and
// scanDevices stays silent whatever "m" says. A number too large for a JSON
// number is no member at all, so the reply goes out.
TEST_F(Messages, TheNoReplyMemberOverItsValues) {
    run(R"({"t":3})");
    // The value 4294967296 is 2 to the power of 32, whose low 32 bits are all zero. Cut to 32 bits
    // it would look like 0 and bring a reply, so this row demands that the full number is judged.
    const struct {
        const char* m;  // the member as written, empty: none
        bool replies;
    } values[] = {
        {"", true},           {R"(,"m":true)", false}, {R"(,"m":false)", true},  {R"(,"m":0)", true},
        {R"(,"m":1)", false}, {R"(,"m":"yes")", false}, {R"(,"m":4294967296)", false}, {R"(,"m":1e40)", true},
    };
    for (const auto& v : values) {
        // Adds the value under test to every failure message inside this pass, since the
        // expectations themselves do not name it.
        SCOPED_TRACE(v.m);
        // The fragment brings its own leading comma and goes in before the final brace. With
        // ,"m":1 the line ends in "b":{"soft":true},"m":1} and with the empty fragment it is still
        // valid JSON.
        const QString m = QString::fromUtf8(v.m);
        host.log.clear();
        EXPECT_EQ(run(R"({"t":4,"r":"hangUp","i":40,"b":{"soft":true})" + m + "}"),
                  v.replies ? QStringList{R"(1>{"type":4,"id":40, "code":200, "body":{}})"} : QStringList{});
        // Checked for the silent values as well: leaving out the reply must not leave out the
        // hang-up. The trailing 1 is the "soft" member of the body.
        EXPECT_EQ(host.log, QStringList{"DoHangup 0 1"});
        EXPECT_EQ(run(R"({"t":4,"r":"setSpkVolumn","i":41,"b":{"volumn":"abc"})" + m + "}"),
                  v.replies ? QStringList{R"(1>{"type":4,"id":41, "code":500, "body":{"error":"Type mismatch"}})"}
                            : QStringList{});
        EXPECT_EQ(run(R"({"t":4,"r":"getVolumn","i":42)" + m + "}"),
                  QStringList{R"(1>{"type":4,"id":42, "code":200, "body":{"spkVolumn":3,"micVolumn":4}})"});
        EXPECT_TRUE(run(R"({"t":4,"r":"scanDevices","i":43)" + m + "}").isEmpty());
    }
}

// Covers errors thrown by the host itself, as opposed to values that cannot be converted. The text
// of the exception becomes the error text of the reply.
TEST_F(Messages, AFailingStepDoesNotStopTheRestAndTheLastErrorIsReported) {
    run(R"({"t":3})");
    // a level that cannot be read is answered as 0
    host.failGetMic = true;
    // The speaker level is still 3 and the code still 200: a failed read of one level costs
    // neither the other level nor the success of the request.
    EXPECT_EQ(run(R"({"t":4,"r":"getVolumn","i":2})"),
              QStringList{R"(1>{"type":4,"id":2, "code":200, "body":{"spkVolumn":3,"micVolumn":0}})"});
    host.failMic = true;
    EXPECT_EQ(run(R"({"t":4,"r":"setMicVolumn","i":1,"b":{"volumn":2}})"),
              QStringList{R"(1>{"type":4,"id":1, "code":500, "body":{"error":"mic failed"}})"});
    // The microphone switch is still on here, so this is a request that fails and asks for no
    // reply. Not even the 500 may be sent.
    EXPECT_TRUE(run(R"({"t":4,"r":"setMicVolumn","i":1,"m":true,"b":{"volumn":2}})").isEmpty());
}

// The order matters to the clients: all of them learn the account from the broadcast, then the
// requester gets its reply, and SipLoginAnswered comes last. The broadcast carries the request's
// id and has the bare account number as its body.
TEST_F(Messages, SipLoginReachesEveryClientThenTheRequester) {
    run(R"({"t":3})");
    EXPECT_EQ(run(R"({"t":4,"r":"sipLogin","i":13,"b":{"sipUrl":"127.0.0.1","userName":"1001","password":"pw"}})"),
              (QStringList{R"(*>{"type":4, "id":13, "code":200, "body":5})", R"(1>{"type":4,"id":13, "code":200, "body":{}})",
                           "answered 5"}));
    // The attempt is the newest host call; the earlier entries, if there are any, do not matter to
    // this test.
    EXPECT_EQ(host.log.last(), "SipLogin 127.0.0.1 1001");
    // Without the reply the broadcast alone goes first; a login that was not
    // made has nothing to follow it.
    EXPECT_EQ(run(R"({"t":4,"r":"sipLogin","i":14,"m":1,"b":{"sipUrl":"127.0.0.1","userName":"1001","password":"pw"}})"),
              (QStringList{R"(*>{"type":4, "id":14, "code":200, "body":5})", "answered 5"}));
    // A returned 0 is not an error: the broadcast carries 0 and the reply is still 200, but
    // "answered" is missing from the list.
    host.sipAccount = 0;
    EXPECT_EQ(run(R"({"t":4,"r":"sipLogin","i":15,"b":{"sipUrl":"127.0.0.1","userName":"1001","password":"pw"}})"),
              (QStringList{R"(*>{"type":4, "id":15, "code":200, "body":0})", R"(1>{"type":4,"id":15, "code":200, "body":{}})"}));
    // A login that cannot be made answers account 0, and the request fails.
    host.sipAccount = 5;
    // The account is set back to 5 above, so the 0 in the next broadcast can come only from the
    // exception and not from the host's return value. The broadcast itself keeps code 200; the
    // failure shows only in the requester's reply.
    host.failSip = true;
    EXPECT_EQ(run(R"({"t":4,"r":"sipLogin","i":16,"b":{"sipUrl":"127.0.0.1","userName":"1001","password":"pw"}})"),
              (QStringList{R"(*>{"type":4, "id":16, "code":200, "body":0})",
                           R"(1>{"type":4,"id":16, "code":500, "body":{"error":"login failed"}})"}));
}

// What decides is whether the socket has already sent a valid line. The same kind of garbage
// closes a new connection but is ignored on an established one.
TEST_F(Messages, AFirstLineThatIsNotJsonClosesTheConnectionAndRunsNothing) {
    EXPECT_TRUE(run("POST / HTTP/1.1", 4).isEmpty());
    EXPECT_EQ(host.log, QStringList{"close 4"});
    // The body of the refused request arrives in the same delivery: dropped.
    EXPECT_TRUE(run(R"({"t":4,"r":"close","i":1})", 4).isEmpty());
    // Had the request in the dropped body run, "close service" would have been added. The
    // unchanged list also shows that the socket is not closed a second time.
    EXPECT_EQ(host.log, QStringList{"close 4"});
    // An established client may send garbage later: it is only dropped.
    run(R"({"t":3})", 5);
    // Removes "close 4" from the first half, so the empty list two lines down speaks for socket 5
    // alone.
    host.log.clear();
    EXPECT_TRUE(run("garbage", 5).isEmpty());
    EXPECT_TRUE(host.log.isEmpty());
    // Makes the interpreter forget that socket 5 was established. Socket numbers can be used
    // again, and a new connection under the same number has to be judged by its own first line,
    // which is why the garbage now closes it.
    cm.ConnectionClosed(5);
    run("garbage", 5);
    EXPECT_EQ(host.log, QStringList{"close 5"});
}

// A long line still runs, and its debug traces show its first 4 KiB and its
// length instead of all of it; secrets are masked in what is shown.
TEST_F(Messages, LongLinesAreCutInTheDebugTraceWithTheirLength) {
    // The directory and the log in it are deleted when this object goes out of scope, so nothing
    // is left on the disk.
    QTemporaryDir dir;
    MMain::LogFilePath = dir.path() + "/x.log";
    MMain::Verbose = true;
    // Far beyond the limit of 4096 characters. The password stands before the padding and so falls
    // within the part that is shown, where masking has to work.
    const QString pad(200000, 'p');
    const QString line = R"({"t":4,"r":"noSuchRoute","i":1,"b":{"password":"s3cret","pad":")" + pad + R"("}})";
    EXPECT_EQ(run(line), QStringList{R"(1>{"type":4,"id":1, "code":200, "body":{}})"});
    const QByteArray log = LogFileBytes();
    ASSERT_FALSE(log.isEmpty());
    // The length in the note is that of the line as received. Masking turns the six characters of
    // the password into three, so measuring the masked text would give a number too small by 3.
    const QByteArray note = "... [cut: " + QByteArray::number(line.size()) + " characters in all]";
    EXPECT_EQ(log.count("Enter ProcessMessage, msg={\"t\":4"), 1) << log.left(300).toStdString();
    EXPECT_EQ(log.count(note), 2);  // the Enter and the Leave line
    // Two cut traces with their prefixes and notes fit below three times the limit, while a single
    // uncut line of over 200000 characters would not.
    EXPECT_LT(log.size(), 3 * modTrace::kClippedChars);
    EXPECT_FALSE(log.contains("s3cret"));
    // Turns logging off again, because the log path points into the temporary directory that is
    // about to vanish.
    MMain::ResetState();
}

// In verbose mode a dropped line says why; a request that stops early
// (scanDevices) writes no leave line.
TEST_F(Messages, DroppedLinesLeaveTheirDebugTrace) {
    QTemporaryDir dir;
    MMain::LogFilePath = dir.path() + "/x.log";
    // Sent while verbose mode is still off, for two reasons. It establishes the socket, so "not
    // json" is dropped without closing it, and its own trace stays out of the file, where the
    // third case expects exactly one leave line for the same text.
    run(R"({"t":3})");
    MMain::Verbose = true;
    struct Case { const char* line; const char* leave; } cases[] = {
        {"not json", "Leave ProcessMessage, message is not a valid json string"},
        {R"({"r":"x"})", "Leave ProcessMessage, not a valid message"},
        {R"({"t":3})", R"(Leave ProcessMessage, msg={"t":3})"},
        {R"({"t":4,"r":"hide"})", R"(Leave ProcessMessage, msg={"t":4,"r":"hide"})"},
    };
    // The file keeps growing over the cases. The counts can still be exactly 1 because no case's
    // text occurs in the traces of another.
    for (const Case& c : cases) {
        run(QString::fromUtf8(c.line));
        EXPECT_EQ(LogFileBytes().count(c.leave), 1) << c.line;
        EXPECT_EQ(LogFileBytes().count(QByteArray("Enter ProcessMessage, msg=") + c.line), 1) << c.line;
    }
    run(R"({"t":4,"r":"scanDevices"})");
    EXPECT_FALSE(LogFileBytes().contains(R"(Leave ProcessMessage, msg={"t":4,"r":"scanDevices"})"));
    MMain::ResetState();
}

TEST(TraceClip, TextsPastFourKiBAreCutWithTheirLength) {
    // The limit itself belongs to the uncut side: 4096 characters pass unchanged and 4097 are cut.
    // The note then names 4097, the full length, and not the number of characters left out.
    struct Case { qsizetype size; bool cut; } cases[] = {{0, false}, {4096, false}, {4097, true}, {1 << 20, true}};
    for (const Case& c : cases) {
        const QString text = QString(c.size, 'x');
        const QString shown = modTrace::Clipped(text);
        if (!c.cut) {
            EXPECT_EQ(shown, text) << c.size;
            continue;
        }
        EXPECT_EQ(shown, QString(4096, 'x') + "... [cut: " + QString::number(c.size) + " characters in all]") << c.size;
    }
}

// Masking goes by the key and replaces the whole value with "***". The rows cover an escaped quote
// that must not end the value early, keys in both capitalizations, and an unquoted key with a
// number, whose mask is written in quotes. A value that merely reads "password" under another key
// stays as it is.
TEST(MaskSecrets, SecretValuesNeverReachTheLog) {
    struct Case { const char* in; const char* out; } cases[] = {
        {R"({"b":{"password":"s3cret","userName":"1001"}})", R"({"b":{"password":"***","userName":"1001"}})"},
        {R"({"config":{"softPhonePassword":"a\"b","aliyunKeyID":"ID","AliyunKeySecret":"S"}})",
         R"({"config":{"softPhonePassword":"***","aliyunKeyID":"***","AliyunKeySecret":"***"}})"},
        {R"({password:12345})", R"({password:"***"})"},
        {R"({"user":"password"})", R"({"user":"password"})"},
    };
    for (auto& c : cases) EXPECT_EQ(ClientMessages::MaskSecrets(c.in).toStdString(), std::string(c.out));
}

}  // namespace
