// The built service's SIP soft-phone against real peers: kamailio as
// registrar and proxy, baresip as the far end (driven over its control
// port), and the service driven only as a client drives it, over TCP with
// the exact bytes of its notifications.
#include <gtest/gtest.h>

// First: its members are named like a keyword of Qt's.
#include "tests/sip_library/peers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>
#include <tuple>
#include <atomic>
#include <thread>
#include <sys/wait.h>
#include <memory>
#include <ostream>
#include <vector>

#include "tests/e2e/baresip_ctl.h"
#include "tests/e2e/heartbeats.h"
#include "tests/e2e/loopback_capture.h"
#include "tests/e2e/service_harness.h"
#include "tests/e2e/sound_file.h"
#include "tests/sip_library/audio_check.h"
#include "tests/sip_library/scripted_registrar.h"
#include "tests/support/hostile_files.h"
#include "tests/support/thread_counts.h"

namespace {

using e2e::BaresipCtl;
using e2e::Client;

// The service's device account, an account the client logs in, and the far
// end (an 11-digit number with itself as display name, as a PBX sends it).
constexpr const char* kAgent = "1001";
constexpr const char* kAgentPw = "agent-pw-1001";
constexpr const char* kLogin = "1002";
constexpr const char* kLoginPw = "login-pw-1002";
constexpr const char* kOther = "1003";  // an account nobody else registers
// Accounts whose registrar meets a wrong password with a new challenge
// (401), and whose registrar never answers.
constexpr const char* kChallenged = "1004";
constexpr const char* kUnanswered = "1005";
constexpr const char* kFar = "13800138000";
constexpr const char* kFarPw = "far-pw-138";
// A far end that a case may kill.
constexpr const char* kDoomed = "13900139000";
constexpr const char* kDoomedPw = "doomed-pw-139";

QByteArray State(int state, const QByteArray& number) {
    return R"({"type":4,"route":"onCallStateChange", "code":200, "body":{"state":)" + QByteArray::number(state) +
           R"(, "number":")" + number + "\"}}\r\n";
}
QByteArray Reply(int id) { return R"({"type":4,"id":)" + QByteArray::number(id) + R"(, "code":200, "body":{}})"; }
QByteArray Notice(const QByteArray& route, const QByteArray& body) {
    return R"({"type":4,"route":")" + route + R"(", "code":200, "body":{)" + body + "}}\r\n";
}

// A member of a notification's body, and the path of a url64 member.
QJsonValue Body(const QByteArray& notice, const char* key) {
    return QJsonDocument::fromJson(notice.trimmed()).object().value("body").toObject().value(key);
}
QString PathOf(const QByteArray& notice, const char* key = "url64") {
    const QString url = QString::fromUtf8(QByteArray::fromBase64(Body(notice, key).toString().toLatin1()));
    return url.startsWith("file://") ? url.mid(7) : QString();
}
bool IsRoute(const QByteArray& p, const char* route) {
    return p.contains(QByteArray("\"route\":\"") + route + "\"");
}

// Seconds of audio a growing WAV file holds now, from its size and its
// header's byte rate.
double WavSeconds(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray head = f.read(44);
    if (head.size() < 44) return 0;
    std::uint32_t byteRate = 0;
    std::memcpy(&byteRate, head.constData() + 28, 4);
    return byteRate ? static_cast<double>(f.size() - 44) / byteRate : 0;
}
// Waits (real time: the media clock runs on its own) until the file holds
// `seconds` of audio; false at the limit.
bool WaitWavSeconds(const QString& path, double seconds, int timeoutMs = 15000) {
    QElapsedTimer t;
    t.start();
    while (WavSeconds(path) < seconds) {
        if (t.elapsed() > timeoutMs) return false;
        QThread::msleep(10);
    }
    return true;
}

// Lines of the service's log that hold `word`, waited for until there are
// `count` of them.
QStringList WaitLogLines(const e2e::Service& service, const QString& word, int count, int timeoutMs = 8000) {
    QElapsedTimer t;
    t.start();
    for (;;) {
        QStringList lines = service.Log().split('\n').filter(word);
        if (lines.size() >= count || t.elapsed() > timeoutMs) return lines;
        QThread::msleep(10);
    }
}

// The bytes process `pid` has read so far (files and sockets); -1 when
// that cannot be read.
qint64 BytesRead(qint64 pid) {
    QFile io(QString("/proc/%1/io").arg(pid));
    if (!io.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("rchar:")) return line.mid(6).trimmed().toLongLong();
    return -1;
}

// One service instance from its own program folder, and one client of it
// with everything the service has sent that client.
class Phone {
public:
    // Writes the device account's settings (the library on `sipPort`) and
    // starts the service; the client connects.
    void Start(const std::string& server, const char* user, const char* password) {
        ASSERT_TRUE(service.WriteFile("config.ini", "softPhoneSipUrl=" + QByteArray::fromStdString(server) +
                                                        "\r\nsoftPhoneUserName=" + user +
                                                        "\r\nsoftPhonePassword=" + password +
                                                        "\r\nrtpPort=" + QByteArray::number(sipPort) + "\r\n"));
        ASSERT_TRUE(service.WriteFile("config/pjsip_vr0.ini", "Port=" + QByteArray::number(sipPort) + "\r\n"));
        service.SetEnv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1");
        ASSERT_TRUE(service.Start({"--l=" + QString::number(port)}, port));
        ASSERT_TRUE(c.Connect(port));
    }
    // What it was sent and its log, for a failure's message.
    std::string Report(const char* name) const {
        return std::string("--- notices seen by ") + name + ":\n" + seen.join("").toStdString() + "\n--- log of " +
               name + ":\n" + service.Log().toStdString() + "\n";
    }

    // The next packet equal to `want`; the ones before it are kept in `seen`
    // and `skipped`. Empty at the limit.
    QByteArray Expect(const QByteArray& want, int timeoutMs = 30000) {
        return Until([&](const QByteArray& p) { return p == want; }, timeoutMs);
    }
    // The same, also among the packets seen from index `from` on (a hang-up's
    // reply comes after the Ready it waited for).
    QByteArray ExpectSince(int from, const QByteArray& want, int timeoutMs = 30000) {
        cursor = std::min(cursor, from);
        return Expect(want, timeoutMs);
    }
    QByteArray Until(const std::function<bool(const QByteArray&)>& match, int timeoutMs = 30000) {
        timeoutMs *= patience;
        QElapsedTimer t;
        t.start();
        for (int i = cursor; i < seen.size(); ++i)
            if (match(seen[i])) {
                cursor = i + 1;
                return seen[i];
            }
        cursor = static_cast<int>(seen.size());
        while (t.elapsed() < timeoutMs) {
            QByteArray p = c.Next(timeoutMs - static_cast<int>(t.elapsed()));
            if (p.isEmpty()) break;
            seen << p;
            cursor = static_cast<int>(seen.size());
            if (match(p)) return p;
        }
        return {};
    }
    // The call-state notifications among what was seen from `from` on.
    QList<QByteArray> States(int from = 0) const {
        QList<QByteArray> out;
        for (int i = from; i < seen.size(); ++i)
            if (seen[i].contains("\"onCallStateChange\"")) out << seen[i];
        return out;
    }
    QString Seen() const { return QString::fromUtf8(seen.join("")); }
    QList<QByteArray> Routes(const char* route) const {
        QList<QByteArray> out;
        for (const QByteArray& p : seen)
            if (IsRoute(p, route)) out << p;
        return out;
    }

    // checkDevice for the SIP phone: the account registers and the line is
    // Ready. The check registers the device account twice (the settings it
    // applies restart the soft-phone, then the check itself registers), and
    // each accepted registration reports Initialized and then Ready: the line
    // is settled after the report of the last one.
    void StartDevice() {
        c.Send(R"({"t":4,"r":"checkDevice","i":1,"b":{"n":4}})");
        ASSERT_EQ(Expect(Reply(1)), Reply(1));
        ASSERT_EQ(WaitLogLines(service, QString::fromUtf8("pjsip已成功提交登录请求"), 2, 180000).size(), 2)
            << service.Log().toStdString();
        // Accepted registrations so far, provided the last request is among them.
        auto accepted = [&] {
            const QStringList lines = service.Log().split('\n');
            int last = -1, count = 0, after = 0;
            for (int i = 0; i < lines.size(); ++i)
                if (lines[i].contains(QString::fromUtf8("pjsip已成功提交登录请求"))) last = i;
            for (int i = 0; i < lines.size(); ++i)
                if (lines[i].contains(QString::fromUtf8("}已成功登录"))) {
                    ++count;
                    after += i > last;
                }
            return after ? count : -1;
        };
        const QRegularExpression device(QStringLiteral(
            R"(^\{"type":4,"route":"onCallStateChange", "code":200, "body":\{"state":7, "serial":-?\d+, )"
            R"("type":4, "success":true,"version":"\d+\.\d+\.\d+\.\d+"\}\}\r\n$)"));
        auto settled = [&] {
            int reports = 0, last = -1;
            for (int i = 0; i < seen.size(); ++i)
                if (seen[i].contains("\"state\":7")) {
                    EXPECT_TRUE(device.match(QString::fromLatin1(seen[i])).hasMatch()) << seen[i].toStdString();
                    ++reports;
                    last = i;
                }
            if (reports != accepted() || seen.indexOf(State(2, ""), last + 1) <= last) return false;
            // A Ready reported while a later registration's Initialized
            // holds the line is not the end: every registration's handler
            // has finished, the line went to Ready after the last one, no
            // state report is pending and every report sent has arrived.
            const QStringList log = service.Log().split('\n');
            int login = -1, toReady = -1, deferred = -1, ready = -1, sent = 0, done = 0;
            for (int i = 0; i < log.size(); ++i) {
                if (log[i].contains(QString::fromUtf8("}已成功登录"))) login = i;
                if (log[i].trimmed().endsWith("change to Ready")) toReady = i;
                if (log[i].contains("DeferCall NotifyState|--|")) deferred = i;
                if (log[i].contains("Enter NotifyState, state=2")) ready = i;
                if (log[i].contains(QString::fromUtf8("软电话控制已开启"))) ++done;
                sent += log[i].contains("NotifyClient:{") ? 1 : 0;
            }
            int received = 0;
            for (const QByteArray& p : seen) received += p.startsWith(R"({"type":4,"route":")") ? 1 : 0;
            return done >= reports && toReady > login && deferred < ready && sent == received;
        };
        QElapsedTimer t;
        t.start();
        while (!settled() && t.elapsed() < 180000) {
            const QByteArray p = c.Next(100);
            if (!p.isEmpty()) seen << p;
        }
        cursor = static_cast<int>(seen.size());
        ASSERT_TRUE(settled()) << Seen().toStdString();
    }

    e2e::Service service;
    int port = e2e::FreePort();
    int sipPort = sipt::FreePort();
    // How many times the usual limits a case gives the service (one whose
    // every notice goes to a crowd of clients is slower).
    int patience = 1;
    Client c;
    QList<QByteArray> seen;
    int cursor = 0;
};

// Peers shared by the cases of one suite (each case is its own process
// under ctest, so each gets its own).
struct Peers {
    std::unique_ptr<sipt::Kamailio> kam;
    std::unique_ptr<sipt::Baresip> far;
    int farCtl = 0;
    sipt::TempDir farRecords;
    std::string down;  // why the peers did not start: every case fails with it
};
Peers* peers = nullptr;

class SipE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peers = new Peers;
        peers->kam = std::make_unique<sipt::Kamailio>();
        if (!peers->kam->Start(
                {{kAgent, kAgentPw},
                 {kLogin, kLoginPw},
                 {kOther, "other-pw-1003"},
                 {kChallenged, "challenged-pw-1004", sipt::SipUser::kChallengeAgain},
                 {kUnanswered, "unanswered-pw-1005", sipt::SipUser::kSilent},
                 {kFar, kFarPw},
                 {kDoomed, kDoomedPw}})) {
            peers->down = peers->kam->Failure();
            return;
        }
        peers->far = std::make_unique<sipt::Baresip>();
        sipt::BaresipOptions o = FarEnd(kFar, kFarPw, false);
        o.source = "ausine,440";
        o.recordDir = peers->farRecords.path();
        o.control = true;
        if (!peers->far->Start(o)) peers->down = peers->far->Failure();
        peers->farCtl = peers->far->controlPort();
    }
    static void TearDownTestSuite() {
        delete peers;
        peers = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(peers && peers->down.empty()) << (peers ? peers->down : "");
        ASSERT_TRUE(far.Connect(peers->farCtl)) << peers->far->proc().Output();
        BeforeStart();
        if (HasFatalFailure()) return;
        // The device account on the registrar; the library's port in the
        // settings and in the SIP settings file.
        me.Start(DeviceServer(), kAgent, kAgentPw);
    }
    void TearDown() override {
        if (HasFailure()) {
            std::fprintf(stderr, "--- far end events: %s\n%s", far.Seen().toUtf8().constData(),
                         me.Report("the service").c_str());
        }
        // Nothing the service sent was a failure reply.
        for (const QByteArray& p : seen) EXPECT_FALSE(p.contains("\"code\":500")) << p.toStdString();
        // A call left open at the far end ends with the case.
        if (far.WaitEvent("CALL_CLOSED", 0, closedMark) < 0 && far.WaitEvent("CALL_INCOMING", 0, closedMark) >= 0)
            far.Command("hangup");
    }

    static std::string server() { return peers->kam->server(); }
    // A baresip far end of `user` (its number as its display name) on the
    // suite's registrar.
    static sipt::BaresipOptions FarEnd(const char* user, const char* password, bool autoAnswer) {
        sipt::BaresipOptions o;
        o.user = user;
        o.password = password;
        o.displayName = user;
        o.kamailioPort = peers->kam->port();
        o.autoAnswer = autoAnswer;
        return o;
    }
    // Set-up of a case's own before the service starts.
    virtual void BeforeStart() {}
    // The registrar of the device account.
    virtual std::string DeviceServer() const { return server(); }

    // The service's client, as the cases use it.
    QByteArray Expect(const QByteArray& want, int timeoutMs = 30000) { return me.Expect(want, timeoutMs); }
    QByteArray ExpectSince(int from, const QByteArray& want, int timeoutMs = 30000) {
        return me.ExpectSince(from, want, timeoutMs);
    }
    QByteArray Until(const std::function<bool(const QByteArray&)>& match, int timeoutMs = 30000) {
        return me.Until(match, timeoutMs);
    }
    QList<QByteArray> States(int from = 0) const { return me.States(from); }
    QString Seen() const { return me.Seen(); }
    QList<QByteArray> Routes(const char* route) const { return me.Routes(route); }
    void StartDevice() { me.StartDevice(); }

    // Whether the registrar holds a contact of `user`, waited for until it
    // is as `held` says (up to `ms`).
    static bool Holds(const char* user, bool held, int ms = 8000) {
        QElapsedTimer t;
        t.start();
        for (;;) {
            const bool now = peers->kam->Rpc("ul.dump").find(std::string("AoR: ") + user) != std::string::npos;
            if (now == held || t.elapsed() >= ms) return now == held;
            QThread::msleep(20);
        }
    }
    // A call from the far end to `user` is refused by the registrar at once:
    // it has no contact to send it to.
    void ExpectRefusedAtOnce(const char* user) {
        const int mark = static_cast<int>(far.Events().size());
        ASSERT_TRUE(far.Command("dial", QString("sip:%1@%2").arg(user, QString::fromStdString(server()))))
            << far.Seen().toStdString();
        const int closed = far.WaitEvent("CALL_CLOSED", 3000, mark);
        ASSERT_GE(closed, 0) << far.Seen().toStdString();
        EXPECT_TRUE(far.Events()[closed].value("param").toString().startsWith("404")) << far.Seen().toStdString();
        closedMark = static_cast<int>(far.Events().size());
    }
    // sipLogin of `user`; the login's answer (the account id) is `account`.
    void LogIn(int id, const char* user, const char* password, int account) {
        c.Send(QString(R"({"t":4,"r":"sipLogin","i":%1,"b":{"sipUrl":"%2","userName":"%3","password":"%4"}})")
                   .arg(id)
                   .arg(QString::fromStdString(server()), user, password));
        const QByteArray answer = R"({"type":4, "id":)" + QByteArray::number(id) + R"(, "code":200, "body":)" +
                                  QByteArray::number(account) + "}\r\n";
        ASSERT_EQ(Expect(answer), answer) << Seen().toStdString();
        ASSERT_EQ(Expect(Reply(id)), Reply(id));
        ASSERT_TRUE(Holds(user, true)) << peers->kam->Rpc("ul.dump");
    }

    // A makeCall to the far end, seen ringing there.
    void DialFar(int id) {
        const int mark = static_cast<int>(far.Events().size());
        c.Send(QString(R"({"t":4,"r":"makeCall","i":%1,"b":{"to":"%2","cid":"c-%1"}})").arg(id).arg(kFar));
        ASSERT_EQ(Expect(Reply(id)), Reply(id));
        ASSERT_GE(far.WaitEvent("CALL_INCOMING", 30000, mark), 0) << far.Seen().toStdString();
    }

    Phone me;
    e2e::Service& service = me.service;
    Client& c = me.c;
    QList<QByteArray>& seen = me.seen;
    int& cursor = me.cursor;
    const int& sipPort = me.sipPort;
    BaresipCtl far;
    int closedMark = 0;
};

// ---- 1. logins ----------------------------------------------------------------------

TEST_F(SipE2E, ClientLoginsReportTheirResultAndRegisterOnlyWithTheRightPassword) {
    StartDevice();
    const int from = static_cast<int>(seen.size());
    struct Case {
        const char* user;
        const char* password;
        bool success;
        const char* shown;
    };
    const Case cases[] = {
        {kLogin, kLoginPw, true, "}已成功登录"},
        {kOther, "not-the-password", false, "}登录失败，用户名或密码可能有误"},
    };
    int id = 10;
    // The device account is the library's first (0); a client gets its
    // login's library account plus one (0 answers a login not made).
    int account = 2;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.user);
        ++id;
        const int asked = static_cast<int>(seen.size());
        c.Send(QString(R"({"t":4,"r":"sipLogin","i":%1,"b":{"sipUrl":"%2","userName":"%3","password":"%4"}})")
                   .arg(id)
                   .arg(QString::fromStdString(server()), k.user, k.password));
        // The answer goes to every client (with CR LF), then the reply.
        const QByteArray answer = R"({"type":4, "id":)" + QByteArray::number(id) +
                                  R"(, "code":200, "body":)" + QByteArray::number(account) + "}\r\n";
        ASSERT_EQ(Expect(answer), answer) << Seen().toStdString();
        ASSERT_EQ(Expect(Reply(id)), Reply(id));
        const QByteArray result = Notice("onSipLoginResult", "\"accId\":" + QByteArray::number(account) +
                                                                 ",\"success\":" + (k.success ? "true" : "false"));
        // The result comes after the answer and the reply, never before.
        ASSERT_EQ(Expect(result), result) << Seen().toStdString();
        for (int i = asked; i < seen.indexOf(Reply(id), asked); ++i)
            EXPECT_FALSE(IsRoute(seen[i], "onSipLoginResult")) << Seen().toStdString();
        EXPECT_TRUE(service.WaitLog(QString::fromUtf8("pjsip帐户{") + QString::number(account) + QString::fromUtf8(k.shown)));
        // The line's state is not a client login's business.
        EXPECT_TRUE(States(from).isEmpty()) << Seen().toStdString();
        ++account;
    }
    // The registrar holds the right login only.
    const std::string dump = peers->kam->Rpc("ul.dump");
    EXPECT_NE(dump.find(std::string("AoR: ") + kLogin), std::string::npos) << dump;
    EXPECT_EQ(dump.find(std::string("AoR: ") + kOther), std::string::npos) << dump;
}

// A client's login that fails, whichever way: refused again after its
// credentials (401), refused (403), or never answered (the request's time-out,
// half a minute): each is answered with its result false, the line stays as
// it was and the device's calls go on.
TEST_F(SipE2E, FailedClientLoginsAnswerFalseAndLeaveTheLineAndItsCallsAlone) {
    StartDevice();
    const int from = static_cast<int>(seen.size());
    struct Case {
        const char* user;
        const char* shown;  // the window's line for it
    };
    const Case cases[] = {
        {kChallenged, "其他sip注册登录异常, 代码:401"},
        {kOther, "}登录失败，用户名或密码可能有误"},
        {kUnanswered, "返回408超时，很可能是临时断网"},
    };
    int id = 60, account = 2;  // the device account is the library's 0, a client's id is the library's plus one
    for (const Case& k : cases) {
        c.Send(QString(R"({"t":4,"r":"sipLogin","i":%1,"b":{"sipUrl":"%2","userName":"%3","password":"wrong"}})")
                   .arg(++id)
                   .arg(QString::fromStdString(server()), k.user));
        ASSERT_EQ(Expect(Reply(id)), Reply(id)) << Seen().toStdString();
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.user);
        const QByteArray result = Notice("onSipLoginResult", "\"accId\":" + QByteArray::number(account) + ",\"success\":false");
        ASSERT_EQ(ExpectSince(from, result, 45000), result) << Seen().toStdString();
        EXPECT_TRUE(service.WaitLog(QString::fromUtf8(k.shown))) << service.Log().toStdString();
        ++account;
    }
    for (const QByteArray& p : Routes("onSipLoginResult")) EXPECT_TRUE(p.contains("\"success\":false")) << p.toStdString();
    EXPECT_TRUE(States(from).isEmpty()) << Seen().toStdString();
    // The device's line still calls.
    const int mark = static_cast<int>(far.Events().size());
    closedMark = mark;
    DialFar(70);
    ASSERT_EQ(Expect(State(5, kFar)), State(5, kFar)) << Seen().toStdString();
    ASSERT_TRUE(far.Command("accept")) << far.Seen().toStdString();
    ASSERT_EQ(Expect(State(8, kFar)), State(8, kFar)) << Seen().toStdString();
    ASSERT_TRUE(far.Command("hangup")) << far.Seen().toStdString();
    ASSERT_EQ(Expect(State(2, "")), State(2, "")) << Seen().toStdString();
    EXPECT_EQ(States(from), (QList<QByteArray>{State(5, kFar), State(8, kFar), State(2, "")})) << Seen().toStdString();
    const std::string dump = peers->kam->Rpc("ul.dump");
    for (const Case& k : cases) EXPECT_EQ(dump.find(std::string("AoR: ") + k.user), std::string::npos) << dump;
}

TEST_F(SipE2E, DeviceAccountRegistersAndALoginOfAnotherAccountLeavesTheLineReady) {
    StartDevice();
    EXPECT_TRUE(service.WaitLog(QString::fromUtf8("软电话控制已开启")));
    const std::string dump = peers->kam->Rpc("ul.dump");
    EXPECT_NE(dump.find(std::string("AoR: ") + kAgent), std::string::npos) << dump;
    // The contact is the service's own port on loopback.
    EXPECT_NE(dump.find("127.0.0.1:" + std::to_string(sipPort)), std::string::npos) << dump;
}

// ---- 2 and 3. outgoing calls -------------------------------------------------------

TEST_F(SipE2E, OutgoingCallAnsweredThenEndedByEitherSide) {
    StartDevice();
    enum Ender { kClient, kFarEnd };
    for (Ender ender : {kClient, kFarEnd}) {
        SCOPED_TRACE(ender == kClient ? "client hangs up" : "far end hangs up");
        const int from = static_cast<int>(seen.size());
        const int mark = static_cast<int>(far.Events().size());
        closedMark = mark;
        DialFar(ender == kClient ? 20 : 30);
        // Ringing there: the line is Calling here.
        ASSERT_EQ(Expect(State(5, kFar)), State(5, kFar)) << Seen().toStdString();
        ASSERT_TRUE(far.Command("accept")) << far.Seen().toStdString();
        ASSERT_GE(far.WaitEvent("CALL_ESTABLISHED", 8000, mark), 0) << far.Seen().toStdString();
        ASSERT_EQ(Expect(State(8, kFar)), State(8, kFar)) << Seen().toStdString();
        const int ending = static_cast<int>(seen.size());
        if (ender == kClient) {
            c.Send(R"({"t":4,"r":"hangUp","i":21,"b":{}})");
            ASSERT_EQ(Expect(Reply(21), 10000), Reply(21));
        } else {
            ASSERT_TRUE(far.Command("hangup")) << far.Seen().toStdString();
        }
        ASSERT_GE(far.WaitEvent("CALL_CLOSED", 8000, mark), 0) << far.Seen().toStdString();
        ASSERT_EQ(ExpectSince(ending, State(2, "")), State(2, "")) << Seen().toStdString();
        EXPECT_EQ(States(from), (QList<QByteArray>{State(5, kFar), State(8, kFar), State(2, "")}))
            << Seen().toStdString();
    }
}

TEST_F(SipE2E, BusyFarEndAndACallCancelledByTheClientReturnToReady) {
    StartDevice();
    // Busy: the far end refuses the ringing call.
    {
        const int mark = static_cast<int>(far.Events().size());
        closedMark = mark;
        DialFar(40);
        ASSERT_EQ(Expect(State(5, kFar)), State(5, kFar)) << Seen().toStdString();
        ASSERT_TRUE(far.Command("hangup")) << far.Seen().toStdString();
        const QByteArray failed = Notice("onCallFailed", "\"reason\":486");
        EXPECT_EQ(Expect(failed), failed) << Seen().toStdString();
        ASSERT_EQ(Expect(State(2, "")), State(2, "")) << Seen().toStdString();
        EXPECT_TRUE(service.WaitLog(QString::fromUtf8("呼叫失败, 线路仍被占用，比如上通电话还未完全拆线，或者正碰到来电，断开错误号:486")));
    }
    // Unanswered: the client hangs up while it rings there.
    {
        const int from = static_cast<int>(seen.size());
        const int mark = static_cast<int>(far.Events().size());
        closedMark = mark;
        DialFar(41);
        ASSERT_EQ(Expect(State(5, kFar)), State(5, kFar)) << Seen().toStdString();
        const int ending = static_cast<int>(seen.size());
        c.Send(R"({"t":4,"r":"hangUp","i":42,"b":{}})");
        ASSERT_EQ(Expect(Reply(42), 10000), Reply(42));
        ASSERT_GE(far.WaitEvent("CALL_CLOSED", 8000, mark), 0) << far.Seen().toStdString();
        ASSERT_EQ(ExpectSince(ending, State(2, "")), State(2, "")) << Seen().toStdString();
        // The cancelled call is reported as failed with the cancel's status.
        const QByteArray cancelled = Notice("onCallFailed", "\"reason\":487");
        EXPECT_EQ(ExpectSince(ending, cancelled), cancelled) << Seen().toStdString();
        EXPECT_EQ(States(from), (QList<QByteArray>{State(5, kFar), State(2, "")})) << Seen().toStdString();
        EXPECT_EQ(far.WaitEvent("CALL_ESTABLISHED", 0, mark), -1);
    }
}

// ---- 4. incoming call ----------------------------------------------------------------

TEST_F(SipE2E, IncomingCallRingsWithTheCallersNumberIsAnsweredAndEndedByTheFarEnd) {
    StartDevice();
    const int from = static_cast<int>(seen.size());
    const int mark = static_cast<int>(far.Events().size());
    closedMark = mark;
    ASSERT_TRUE(far.Command("dial", QString("sip:%1@%2").arg(kAgent, QString::fromStdString(server())), 10000))
        << far.Seen().toStdString();
    ASSERT_EQ(Expect(State(6, kFar)), State(6, kFar)) << Seen().toStdString();
    ASSERT_EQ(Expect(State(5, kFar)), State(5, kFar)) << Seen().toStdString();
    c.Send(R"({"t":4,"r":"offHook","i":50})");
    ASSERT_EQ(Expect(Reply(50)), Reply(50));
    ASSERT_GE(far.WaitEvent("CALL_ESTABLISHED", 8000, mark), 0) << far.Seen().toStdString();
    ASSERT_EQ(Expect(State(8, kFar)), State(8, kFar)) << Seen().toStdString();
    ASSERT_TRUE(far.Command("hangup")) << far.Seen().toStdString();
    ASSERT_EQ(Expect(State(2, "")), State(2, "")) << Seen().toStdString();
    EXPECT_EQ(States(from), (QList<QByteArray>{State(6, kFar), State(5, kFar), State(8, kFar), State(2, "")}))
        << Seen().toStdString();
}

// ---- 9. faults -------------------------------------------------------------------------

TEST_F(SipE2E, AFarEndKilledMidCallLeavesALineTheClientCanHangUpAndUseAgain) {
    StartDevice();
    sipt::Baresip doomed;
    ASSERT_TRUE(doomed.Start(FarEnd(kDoomed, kDoomedPw, true))) << doomed.Failure();
    c.Send(QString(R"({"t":4,"r":"makeCall","i":90,"b":{"to":"%1"}})").arg(kDoomed));
    ASSERT_EQ(Expect(Reply(90)), Reply(90));
    ASSERT_EQ(Expect(State(8, kDoomed)), State(8, kDoomed)) << Seen().toStdString();
    ::kill(doomed.proc().pid(), SIGKILL);
    // The client ends the call it can no longer hear; the line is Ready
    // within the hang-up's wait and a transaction's time-out.
    const int ending = static_cast<int>(seen.size());
    c.Send(R"({"t":4,"r":"hangUp","i":91,"b":{}})");
    ASSERT_EQ(Expect(Reply(91), 10000), Reply(91));
    ASSERT_EQ(ExpectSince(ending, State(2, ""), 40000), State(2, "")) << Seen().toStdString();
    // And it still works: a call to the living far end connects.
    const int mark = static_cast<int>(far.Events().size());
    closedMark = mark;
    DialFar(92);
    ASSERT_TRUE(far.Command("accept")) << far.Seen().toStdString();
    ASSERT_EQ(Expect(State(8, kFar)), State(8, kFar)) << Seen().toStdString();
    ASSERT_TRUE(far.Command("hangup")) << far.Seen().toStdString();
    ASSERT_EQ(Expect(State(2, "")), State(2, "")) << Seen().toStdString();
}

// A login accepted during a call changes nothing and is not reported: the
// registration results count only while the line is idle.
TEST_F(SipE2E, ASecondLoginDuringACallRegistersIsAnsweredAndLeavesTheCallAlone) {
    StartDevice();
    const int mark = static_cast<int>(far.Events().size());
    closedMark = mark;
    DialFar(95);
    ASSERT_TRUE(far.Command("accept")) << far.Seen().toStdString();
    ASSERT_EQ(Expect(State(8, kFar)), State(8, kFar)) << Seen().toStdString();
    const int from = static_cast<int>(seen.size());
    c.Send(QString(R"({"t":4,"r":"sipLogin","i":96,"b":{"sipUrl":"%1","userName":"%2","password":"%3"}})")
               .arg(QString::fromStdString(server()), kLogin, kLoginPw));
    const QByteArray answer = R"({"type":4, "id":96, "code":200, "body":2})"
                              "\r\n";
    ASSERT_EQ(Expect(answer), answer) << Seen().toStdString();
    ASSERT_EQ(Expect(Reply(96)), Reply(96));
    // Its success is answered though the line is in a call.
    const QByteArray result = Notice("onSipLoginResult", "\"accId\":2,\"success\":true");
    ASSERT_EQ(Expect(result), result) << Seen().toStdString();
    // The registrar has it.
    QElapsedTimer t;
    t.start();
    std::string dump;
    while (t.elapsed() < 8000 && (dump = peers->kam->Rpc("ul.dump")).find(std::string("AoR: ") + kLogin) == std::string::npos)
        QThread::msleep(50);
    EXPECT_NE(dump.find(std::string("AoR: ") + kLogin), std::string::npos) << dump;
    // The call goes on and ends as usual.
    ASSERT_TRUE(far.Command("hangup")) << far.Seen().toStdString();
    ASSERT_EQ(Expect(State(2, "")), State(2, "")) << Seen().toStdString();
    EXPECT_EQ(States(from), QList<QByteArray>{State(2, "")}) << Seen().toStdString();
}

// The registrar is down when the device account registers and comes back
// while the request is still retransmitted: the account registers and the
// line becomes Ready.
class SipE2ERegistrarDown : public SipE2E {
protected:
    void BeforeStart() override {
        ASSERT_TRUE(own.Start({{kAgent, kAgentPw}})) << own.Failure();
        own.Stop();
    }
    std::string DeviceServer() const override { return own.server(); }
    sipt::Kamailio own;
};

TEST_F(SipE2ERegistrarDown, TheAccountRegistersOnceTheRegistrarIsBack) {
    c.Send(R"({"t":4,"r":"checkDevice","i":1,"b":{"n":4}})");
    ASSERT_EQ(Expect(Reply(1)), Reply(1));
    ASSERT_EQ(WaitLogLines(service, QString::fromUtf8("pjsip已成功提交登录请求"), 2, 15000).size(), 2)
        << service.Log().toStdString();
    // Nobody answers: no report yet.
    for (const QByteArray& p : Routes("onCallStateChange")) EXPECT_FALSE(p.contains("\"state\":7")) << p.toStdString();
    ASSERT_TRUE(own.Restart()) << own.Failure();
    const QByteArray device = Until([](const QByteArray& p) { return p.contains("\"state\":7"); }, 20000);
    EXPECT_TRUE(device.contains("\"success\":true")) << Seen().toStdString();
    EXPECT_EQ(Expect(State(2, ""), 10000), State(2, "")) << Seen().toStdString();
    const std::string dump = own.Rpc("ul.dump");
    EXPECT_NE(dump.find(std::string("AoR: ") + kAgent), std::string::npos) << dump;
}

// ---- 10. the sound card ------------------------------------------------------------------

// The shipped settings use the sound card; with no card the library runs on
// its null device and tells the client the microphone is missing, and the
// client goes on hearing so: the last microphone notice says it after the
// start and after a call.
TEST_F(SipE2E, WithoutASoundCardTheClientHearsTheMicrophoneIsMissingAndCallsWork) {
    const QByteArray missing = Notice("onMessage", "\"micIn\":false");
    auto lastMicNotice = [&] {
        QByteArray last;
        for (const QByteArray& p : seen)
            if (p.contains("\"micIn\"")) last = p;
        return last;
    };
    StartDevice();
    EXPECT_EQ(lastMicNotice(), missing) << Seen().toStdString();
    const int mark = static_cast<int>(far.Events().size());
    closedMark = mark;
    DialFar(80);
    ASSERT_TRUE(far.Command("accept")) << far.Seen().toStdString();
    ASSERT_EQ(Expect(State(8, kFar)), State(8, kFar)) << Seen().toStdString();
    const int ending = static_cast<int>(seen.size());
    ASSERT_TRUE(far.Command("hangup")) << far.Seen().toStdString();
    ASSERT_EQ(Expect(State(2, "")), State(2, "")) << Seen().toStdString();
    // The return to Ready told of the microphone again, before its report.
    EXPECT_GE(seen.indexOf(missing, ending), ending) << Seen().toStdString();
    EXPECT_EQ(lastMicNotice(), missing) << Seen().toStdString();
}

// ALSA's default device is its null plugin: the sound-card path opens it.
class SipE2EAlsaNull : public SipE2E {
protected:
    void BeforeStart() override {
        ASSERT_TRUE(service.WriteFile("alsa-null.conf", "pcm.!default { type null }\nctl.!default { type hw card 0 }\n"));
        service.SetEnv("ALSA_CONFIG_PATH", service.Folder() + "/alsa-null.conf");
    }
};

TEST_F(SipE2EAlsaNull, CallsWorkOnTheNullPcm) {
    StartDevice();
    const int mark = static_cast<int>(far.Events().size());
    closedMark = mark;
    const int from = static_cast<int>(seen.size());
    DialFar(81);
    ASSERT_TRUE(far.Command("accept")) << far.Seen().toStdString();
    ASSERT_EQ(Expect(State(8, kFar)), State(8, kFar)) << Seen().toStdString();
    cursor = from;
    const QByteArray startRecord = Until([](const QByteArray& p) { return IsRoute(p, "onStartRecord"); });
    const QString recording = PathOf(startRecord);
    ASSERT_TRUE(WaitWavSeconds(recording, 1.5)) << recording.toStdString();
    ASSERT_TRUE(far.Command("hangup")) << far.Seen().toStdString();
    ASSERT_EQ(Expect(State(2, "")), State(2, "")) << Seen().toStdString();
    e2e::Sound heard;
    ASSERT_TRUE(e2e::ReadSound(recording, heard));
    EXPECT_NEAR(audio::DominantFrequency(heard.Slice(0.5, heard.Seconds()), heard.rate, 200, 2000), 440, 20);
}

// ---- 5 to 7. media of a connected call ---------------------------------------------------

class SipE2EInCall : public SipE2E {
protected:
    // An outgoing call, answered by the far end.
    void Connect() {
        StartDevice();
        if (HasFatalFailure()) return;
        callFrom = static_cast<int>(seen.size());
        mark = static_cast<int>(far.Events().size());
        closedMark = mark;
        DialFar(60);
        if (HasFatalFailure()) return;
        answered.start();  // the recording starts after this
        ASSERT_TRUE(far.Command("accept")) << far.Seen().toStdString();
        ASSERT_GE(far.WaitEvent("CALL_ESTABLISHED", 30000, mark), 0) << far.Seen().toStdString();
        ASSERT_EQ(Expect(State(8, kFar)), State(8, kFar)) << Seen().toStdString();
        cursor = callFrom;  // (the recording starts before the state's report)
        startRecord = Until([](const QByteArray& p) { return IsRoute(p, "onStartRecord"); });
        ASSERT_FALSE(startRecord.isEmpty()) << Seen().toStdString();
        recording = PathOf(startRecord);
        ASSERT_FALSE(recording.isEmpty()) << startRecord.toStdString();
    }
    // The client hangs up; the line is Ready again.
    void HangUp() {
        const int ending = static_cast<int>(seen.size());
        c.Send(R"({"t":4,"r":"hangUp","i":69,"b":{}})");
        ASSERT_EQ(Expect(Reply(69), 10000), Reply(69));
        ASSERT_GE(far.WaitEvent("CALL_CLOSED", 8000, mark), 0) << far.Seen().toStdString();
        ASSERT_EQ(ExpectSince(ending, State(2, "")), State(2, "")) << Seen().toStdString();
    }
    // What the far end heard during the last call (its decoder's dump).
    QString FarHeard() const {
        const QStringList dumps = QDir(QString::fromStdString(peers->farRecords.path()))
                                      .entryList({"dump-*-dec.wav"}, QDir::Files, QDir::Time);
        return dumps.isEmpty() ? QString() : QString::fromStdString(peers->farRecords.path()) + "/" + dumps.first();
    }
    int callFrom = 0, mark = 0;
    QElapsedTimer answered;
    QByteArray startRecord;
    QString recording;
};

TEST_F(SipE2EInCall, FarEndDigitsAreTracedAndTheClientsDigitsStayOffTheSipCall) {
    Connect();
    ASSERT_FALSE(HasFatalFailure());
    // The client's digits are for the voice box: a SIP call gets none.
    c.Send(R"({"t":4,"r":"sendDTMF","i":65,"b":{"dtmf":"58"}})");
    ASSERT_EQ(Expect(Reply(65)), Reply(65));
    // The far end's digits, each once, in order.
    const size_t before = peers->far->proc().LineCount();
    peers->far->Type("7");
    ASSERT_EQ(WaitLogLines(service, "onDTMF", 1).size(), 1) << service.Log().toStdString();
    peers->far->Type("#");
    const QStringList lines = WaitLogLines(service, "onDTMF", 2);
    ASSERT_EQ(lines.size(), 2) << service.Log().toStdString();
    EXPECT_TRUE(lines[0].contains('7')) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains('#')) << lines[1].toStdString();
    HangUp();
    ASSERT_FALSE(HasFatalFailure());
    // Nothing reached the far end, and no digit notice went to the client.
    EXPECT_EQ(peers->far->proc().WaitLine("received event", 0, before), -1) << peers->far->proc().Output();
    EXPECT_TRUE(Routes("onDTMF").isEmpty()) << Seen().toStdString();
}

TEST_F(SipE2EInCall, TheCallIsRecordedWithTheFarEndsToneAndBothNoticesNameTheFile) {
    Connect();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Body(startRecord, "from").toString(), "00000000000");
    EXPECT_EQ(Body(startRecord, "to").toString(), kFar);
    EXPECT_EQ(Body(startRecord, "cid").toString(), "c-60");
    // Two seconds of conversation, as the recording itself counts them.
    ASSERT_TRUE(WaitWavSeconds(recording, 2.0)) << recording.toStdString() << " " << WavSeconds(recording);
    const int ending = static_cast<int>(seen.size());
    HangUp();
    ASSERT_FALSE(HasFatalFailure());
    cursor = ending;
    const QByteArray recorded = Until([](const QByteArray& p) { return IsRoute(p, "onRecorded"); });
    cursor = ending;
    const QByteArray finished = Until([](const QByteArray& p) { return IsRoute(p, "onConversationFinish"); });
    ASSERT_FALSE(recorded.isEmpty()) << Seen().toStdString();
    ASSERT_FALSE(finished.isEmpty()) << Seen().toStdString();
    EXPECT_EQ(PathOf(recorded), recording);
    EXPECT_EQ(PathOf(finished), recording);
    EXPECT_EQ(Body(finished, "ssurl64").toString(), QString::fromLatin1(QByteArray("file://").toBase64()));
    const int duration = Body(recorded, "duration").toInt();

    e2e::Sound heard;
    QString error;
    ASSERT_TRUE(e2e::ReadSound(recording, heard, &error)) << error.toStdString();
    EXPECT_NEAR(heard.Seconds(), duration, 1.5);
    EXPECT_GE(heard.Seconds(), 2.0);
    // The far end's 440 Hz from its first half second on.
    const auto tone = heard.Slice(0.5, heard.Seconds());
    EXPECT_NEAR(audio::DominantFrequency(tone, heard.rate, 200, 2000), 440, 20);
    EXPECT_GT(audio::ToneLevel(tone, heard.rate, 440), 0.02);
}

// ---- the ways the service ends during a recorded call -------------------------------------

struct EndWay {
    const char* name;
    int signal;  // 0: the client's close request
    bool orderly;
};
void PrintTo(const EndWay& w, std::ostream* os) { *os << w.name; }

// 4 s into a recorded call, with a client's login registered beside the
// device account, the service ends: killed, or asked to stop. The recording
// reads with sox and holds the far end's tone up to the end. An orderly stop
// closes it with every byte it holds counted in its header, ends with exit
// code 0, hangs the call up at the far end and leaves the registrar no
// contact of either account; a kill loses at most the last second (what the
// header did not count yet). The recording holds no more than the time from
// the answer to the end, and no less than the call's time but the time the
// service's threads waited for a core.
class SipE2EEnd : public SipE2EInCall, public ::testing::WithParamInterface<EndWay> {};

TEST_P(SipE2EEnd, TheRecordingSurvivesAndAnOrderlyStopHangsUpAndUnregisters) {
    const EndWay way = GetParam();
    Connect();
    ASSERT_FALSE(HasFatalFailure());
    const int pid = static_cast<int>(service.Process().processId());
    const double waitedBefore = threadcounts::WaitedSeconds(pid);
    QElapsedTimer sinceStart;
    sinceStart.start();  // (onStartRecord came just before)
    LogIn(96, kLogin, kLoginPw, 2);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Holds(kAgent, true, 0));
    while (sinceStart.elapsed() < 4000) QThread::msleep(10);
    const double elapsed = sinceStart.elapsed() / 1000.0;
    const double waited = threadcounts::WaitedSeconds(pid) - waitedBefore;
    if (way.signal)
        ::kill(static_cast<pid_t>(pid), way.signal);
    else
        c.Send(R"({"t":4,"r":"close","i":97})");
    ASSERT_TRUE(service.WaitExit(30000)) << service.Log().right(3000).toStdString();
    const double most = answered.elapsed() / 1000.0;
    if (way.orderly) {
        EXPECT_EQ(service.Process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(service.ExitCode(), 0);
        EXPECT_TRUE(service.Log().trimmed().endsWith("start exit process")) << service.Log().right(2000).toStdString();
        EXPECT_GE(far.WaitEvent("CALL_CLOSED", 5000, mark), 0) << far.Seen().toStdString();
        EXPECT_TRUE(Holds(kAgent, false, 0)) << peers->kam->Rpc("ul.dump");
        EXPECT_TRUE(Holds(kLogin, false, 0)) << peers->kam->Rpc("ul.dump");
        ExpectRefusedAtOnce(kAgent);
    } else {
        EXPECT_EQ(service.Process().exitStatus(), QProcess::CrashExit);
    }
    e2e::Sound heard;
    QString error;
    ASSERT_TRUE(e2e::ReadSound(recording, heard, &error)) << error.toStdString();
    // The bytes after the 44-byte header, and those its data size counts.
    QFile file(recording);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    ASSERT_GE(bytes.size(), 44);
    std::uint32_t counted = 0;
    std::memcpy(&counted, bytes.constData() + 40, 4);
    const qint64 held = bytes.size() - 44, second = 2 * static_cast<qint64>(heard.rate);
    if (way.orderly)
        EXPECT_EQ(counted, held);
    else
        EXPECT_LE(held - counted, second + second / 50) << counted << " of " << held;  // a second and a frame
    EXPECT_GE(heard.Seconds(), elapsed - waited - (way.orderly ? 0.5 : 1.5)) << elapsed << " s, " << waited << " s waited";
    EXPECT_LE(heard.Seconds(), most + 0.5) << most;
    const auto tone = heard.Slice(0.5, heard.Seconds());
    EXPECT_NEAR(audio::DominantFrequency(tone, heard.rate, 200, 2000), 440, 20);
    EXPECT_GT(audio::ToneLevel(tone, heard.rate, 440), 0.02);
}

INSTANTIATE_TEST_SUITE_P(Ways, SipE2EEnd,
                         ::testing::Values(EndWay{"kill9", SIGKILL, false}, EndWay{"SIGTERM", SIGTERM, true},
                                           EndWay{"SIGINT", SIGINT, true}, EndWay{"close", 0, true}),
                         [](const ::testing::TestParamInfo<EndWay>& i) { return std::string(i.param.name); });

// The device is the voice box: the library runs only for a client's login.
class SipE2ELoginOnly : public SipE2E {
protected:
    // The box as the device, then the login of kLogin, registered.
    void BoxAndLogin() {
        c.Send(R"({"t":4,"r":"checkDevice","i":1,"b":{"n":2}})");
        ASSERT_EQ(Expect(Reply(1)), Reply(1));
        ASSERT_FALSE(Until([](const QByteArray& p) {
                         return p.contains("\"state\":7") && p.contains("\"type\":2, \"success\":true");
                     }).isEmpty())
            << Seen().toStdString();
        // No device account: the library's 0 is answered as 1, never 0.
        LogIn(11, kLogin, kLoginPw, 1);
        const QByteArray result = Notice("onSipLoginResult", "\"accId\":1,\"success\":true");
        ASSERT_EQ(Expect(result), result) << Seen().toStdString();
    }
};

// sipLogout removes the login's contact from the registrar before its reply.
TEST_F(SipE2ELoginOnly, ALogoutLeavesTheRegistrarNoContact) {
    BoxAndLogin();
    ASSERT_FALSE(HasFatalFailure());
    c.Send(R"({"t":4,"r":"sipLogout","i":12,"b":{"accId":1}})");
    ASSERT_EQ(Expect(Reply(12)), Reply(12));
    EXPECT_TRUE(Holds(kLogin, false, 0)) << peers->kam->Rpc("ul.dump");
    ExpectRefusedAtOnce(kLogin);
}

class SipE2ELoginOnlyEnd : public SipE2ELoginOnly, public ::testing::WithParamInterface<EndWay> {};

// An orderly stop shuts the library down too: the login's contact goes.
TEST_P(SipE2ELoginOnlyEnd, AnOrderlyStopLeavesTheRegistrarNoContact) {
    const EndWay way = GetParam();
    BoxAndLogin();
    ASSERT_FALSE(HasFatalFailure());
    if (way.signal)
        ::kill(static_cast<pid_t>(service.Process().processId()), way.signal);
    else
        c.Send(R"({"t":4,"r":"close","i":13})");
    ASSERT_TRUE(service.WaitExit(20000)) << service.Log().right(3000).toStdString();
    EXPECT_EQ(service.ExitCode(), 0);
    EXPECT_TRUE(service.Log().trimmed().endsWith("start exit process")) << service.Log().right(2000).toStdString();
    EXPECT_TRUE(Holds(kLogin, false, 0)) << peers->kam->Rpc("ul.dump");
    ExpectRefusedAtOnce(kLogin);
}

INSTANTIATE_TEST_SUITE_P(Ways, SipE2ELoginOnlyEnd,
                         ::testing::Values(EndWay{"SIGTERM", SIGTERM, true}, EndWay{"close", 0, true}),
                         [](const ::testing::TestParamInfo<EndWay>& i) { return std::string(i.param.name); });

// More client connections than libre's default loop holds (1,024), open
// while the soft-phone starts and a call is made: it starts, registers, and
// the call, its sockets numbered above them, carries audio both ways (the
// far end's tone into the recording, a played tone to the far end).
class SipE2EManyClients : public SipE2EInCall {
protected:
    static constexpr int kClients = 1100;
    void BeforeStart() override {
        // Room for them in this process and in the service, which takes the
        // limit over.
        rlimit l{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &l), 0);
        const rlim_t want = 4096;
        if (l.rlim_cur < want) {
            l.rlim_cur = std::min(want, l.rlim_max);
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &l), 0);
        }
        ASSERT_GE(l.rlim_cur, static_cast<rlim_t>(kClients + 400)) << "the hard descriptor limit is too low";
    }
    void TearDown() override {
        for (int fd : clients) ::close(fd);
        SipE2EInCall::TearDown();
    }
    static int OpenDescriptors(qint64 pid) {
        return static_cast<int>(
            QDir(QString("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
    }
    std::vector<int> clients;
};

TEST_F(SipE2EManyClients, TheSoftPhoneStartsAndACallCarriesAudioBothWays) {
    me.patience = 6;  // every notice goes to each of the connections
    const qint64 pid = service.Process().processId();
    const int base = OpenDescriptors(pid);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(me.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kClients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << i;
        clients.push_back(fd);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << i << ": " << std::strerror(errno);
    }
    QElapsedTimer t;
    t.start();
    while (OpenDescriptors(pid) < base + kClients && t.elapsed() < 15000 * me.patience) QThread::msleep(20);
    ASSERT_GE(OpenDescriptors(pid), base + kClients) << "the service took the connections up too slowly";

    sipt::TempDir files;
    const QString tone = QString::fromStdString(files.file("tone1000.wav"));
    ASSERT_TRUE(e2e::MakeTone(tone, 1000, 2));
    Connect();
    ASSERT_FALSE(HasFatalFailure());
    // The call's sockets are numbered above the crowd's now: the crowd may
    // go (each notice to it costs the service a round of 1,100 sends).
    for (int fd : clients) ::close(fd);
    clients.clear();
    c.Send(QString(R"({"t":4,"r":"play","i":61,"b":{"file":"%1"}})").arg(tone));
    ASSERT_EQ(Expect(Reply(61)), Reply(61));
    ASSERT_FALSE(Until([](const QByteArray& p) { return IsRoute(p, "onPlayed"); }, 10000).isEmpty())
        << Seen().toStdString();
    HangUp();
    ASSERT_FALSE(HasFatalFailure());
    // The far end's tone, recorded here.
    e2e::Sound here, there;
    QString error;
    ASSERT_TRUE(e2e::ReadSound(recording, here, &error)) << error.toStdString();
    ASSERT_GE(here.Seconds(), 1.5);
    const auto far440 = here.Slice(0.5, here.Seconds());
    EXPECT_NEAR(audio::DominantFrequency(far440, here.rate, 200, 2000), 440, 20);
    EXPECT_GT(audio::ToneLevel(far440, here.rate, 440), 0.02);
    // The played tone, heard there.
    ASSERT_TRUE(e2e::ReadSound(FarHeard(), there, &error)) << error.toStdString();
    double loudest = 0;
    for (double s = 0; s + 0.1 <= there.Seconds(); s += 0.1)
        loudest = std::max(loudest, audio::ToneLevel(there.Slice(s, s + 0.1), there.rate, 1000));
    EXPECT_GT(loudest, 0.05) << "the far end never heard the played tone";
}

// Under a file-size limit that the recording reaches mid-call: the
// recording stops growing at the limit and stays a valid WAV of what it
// holds, onRecorded gives that time, and the service goes on serving.
class SipE2ESizeLimit : public SipE2EInCall {
protected:
    static constexpr qint64 kLimit = 600 * 1024;
    void BeforeStart() override { service.SetFileSizeLimit(kLimit); }
};

TEST_F(SipE2ESizeLimit, ARecordingThatReachesTheLimitIsAValidWavOfWhatItHolds) {
    Connect();
    ASSERT_FALSE(HasFatalFailure());
    const double most = static_cast<double>(kLimit - 44) / 16000;  // 8 kHz, 16 bits
    ASSERT_TRUE(WaitWavSeconds(recording, most - 0.1, 60000)) << WavSeconds(recording);
    QThread::msleep(1500);  // past the limit
    EXPECT_LE(QFileInfo(recording).size(), kLimit);
    const int ending = static_cast<int>(seen.size());
    HangUp();
    ASSERT_FALSE(HasFatalFailure());
    cursor = ending;
    const QByteArray recorded = Until([](const QByteArray& p) { return IsRoute(p, "onRecorded"); });
    ASSERT_FALSE(recorded.isEmpty()) << Seen().toStdString();
    e2e::Sound heard;
    QString error;
    ASSERT_TRUE(e2e::ReadSound(recording, heard, &error)) << error.toStdString();
    EXPECT_NEAR(heard.Seconds(), most, 0.1);
    EXPECT_NEAR(Body(recorded, "duration").toInt(), heard.Seconds(), 1.0) << recorded.toStdString();
    EXPECT_NEAR(audio::DominantFrequency(heard.Slice(0.5, heard.Seconds()), heard.rate, 200, 2000), 440, 20);
    // The library reported the failed write once.
    EXPECT_EQ(WaitLogLines(service, "pjsip Error:\tError write All Recorder", 1).size(), 1)
        << service.Log().right(3000).toStdString();
    // And it still answers.
    c.Send(R"({"t":4,"r":"noSuchRoute","i":99,"b":{}})");
    EXPECT_EQ(Expect(Reply(99)), Reply(99)) << Seen().toStdString();
}

TEST_F(SipE2EInCall, PlaybackIsHeardAtTheFarEndPausesResumesAndFadesOut) {
    sipt::TempDir files;
    const QString tone = QString::fromStdString(files.file("tone1000.wav"));
    ASSERT_TRUE(e2e::MakeTone(tone, 1000, 30));
    Connect();
    ASSERT_FALSE(HasFatalFailure());
    // The call recording is the clock: each step lasts a second of media.
    auto after = [&](double seconds) {
        const double now = WavSeconds(recording);
        ASSERT_TRUE(WaitWavSeconds(recording, now + seconds)) << WavSeconds(recording);
    };
    c.Send(QString(R"({"t":4,"r":"play","i":61,"b":{"file":"%1"}})").arg(tone));
    ASSERT_EQ(Expect(Reply(61)), Reply(61));
    const QByteArray started = Until([](const QByteArray& p) { return IsRoute(p, "onStartPlay"); });
    ASSERT_EQ(PathOf(started), tone) << Seen().toStdString();
    after(1.5);
    c.Send(R"({"t":4,"r":"pause","i":62})");
    ASSERT_EQ(Expect(Reply(62)), Reply(62));
    after(1.5);
    c.Send(R"({"t":4,"r":"resume","i":63})");
    ASSERT_EQ(Expect(Reply(63)), Reply(63));
    after(1.5);
    const int stopping = static_cast<int>(seen.size());
    c.Send(R"({"t":4,"r":"stopPlay","i":64,"b":{}})");
    ASSERT_EQ(Expect(Reply(64), 10000), Reply(64));
    cursor = stopping;  // (the fade-out lets the end's notice go first)
    const QByteArray played = Until([](const QByteArray& p) { return IsRoute(p, "onPlayed"); });
    ASSERT_EQ(PathOf(played), tone) << Seen().toStdString();
    after(1.0);
    HangUp();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Routes("onPlayed").size(), 1) << Seen().toStdString();
    EXPECT_EQ(Routes("onStartPlay").size(), 1) << Seen().toStdString();

    // What the far end heard, in 100 ms windows: the tone's level at 1000 Hz.
    const QString dump = FarHeard();
    ASSERT_FALSE(dump.isEmpty());
    e2e::Sound heard;
    QString error;
    ASSERT_TRUE(e2e::ReadSound(dump, heard, &error)) << error.toStdString();
    std::vector<double> level;
    for (double t = 0; t + 0.1 <= heard.Seconds(); t += 0.1)
        level.push_back(audio::ToneLevel(heard.Slice(t, t + 0.1), heard.rate, 1000));
    // The playing level: the median of the windows that hold the tone.
    std::vector<double> sorted = level;
    std::sort(sorted.begin(), sorted.end());
    const double full = sorted[sorted.size() * 3 / 4];
    std::string shown;
    for (double l : level) shown += QString::number(l, 'f', 3).toStdString() + " ";
    ASSERT_GT(full, 0.05) << "the far end never heard the tone";
    EXPECT_NEAR(audio::DominantFrequency(heard.Slice(0, heard.Seconds()), heard.rate, 600, 2000), 1000, 20);
    // Runs of on (above half the full level) and off (below a tenth).
    std::string runs;
    for (double l : level) {
        const char state = l > full / 2 ? '+' : l < full / 10 ? '.' : '~';
        runs += state;
    }
    // Heard, then a pause of about 1.5 s, then heard again.
    const size_t firstOn = runs.find('+');
    const size_t gap = runs.find("........", firstOn);
    ASSERT_NE(gap, std::string::npos) << runs << "\n" << shown;
    const size_t again = runs.find('+', gap);
    ASSERT_NE(again, std::string::npos) << runs;
    EXPECT_GE(again - gap, 10u) << runs;
    // The stop fades: after the last full window the level falls through
    // several windows in between before it is gone.
    const size_t lastOn = runs.rfind('+');
    size_t i = lastOn + 1;
    int falling = 0;
    for (; i < level.size() && level[i] > full / 50; ++i) {
        EXPECT_LE(level[i], level[i - 1] * 1.15) << "window " << i << " " << runs;
        ++falling;
    }
    EXPECT_GE(falling, 5) << runs;
}

// The stop's fade-out waits about 1.2 s, a step at a time, inside the
// handling of the client's request: another client's heartbeats are
// answered meanwhile (95 % within 100 ms, none later than 500 ms).
TEST_F(SipE2EInCall, AnotherClientIsAnsweredThroughoutTheFadeOut) {
    sipt::TempDir files;
    const QString tone = QString::fromStdString(files.file("tone440.wav"));
    ASSERT_TRUE(e2e::MakeTone(tone, 440, 30));
    Connect();
    ASSERT_FALSE(HasFatalFailure());
    c.Send(QString(R"({"t":4,"r":"play","i":71,"b":{"file":"%1"}})").arg(tone));
    ASSERT_EQ(Expect(Reply(71)), Reply(71));
    ASSERT_FALSE(Until([](const QByteArray& p) { return IsRoute(p, "onStartPlay"); }).isEmpty()) << Seen().toStdString();
    Client other;
    ASSERT_TRUE(other.Connect(me.port));
    other.Send(R"({"t":3})");
    ASSERT_EQ(other.Next(), QByteArray(R"({"type":3})"));
    e2e::Heartbeats beats;
    QElapsedTimer fade;
    fade.start();
    c.Send(R"({"t":4,"r":"stopPlay","i":72,"b":{}})");
    std::thread beating([&] { beats = e2e::SendHeartbeats(other, 1500); });
    ASSERT_EQ(Expect(Reply(72), 10000), Reply(72));
    const qint64 faded = fade.elapsed();
    beating.join();
    EXPECT_GE(faded, 1100) << "the stop did not fade";
    e2e::ExpectAnsweredWithin(beats, 500);
    HangUp();
}

// File names from a client that would stall a careless player, played
// into a SIP call while a second client's heartbeats go on.
class SipE2EHostileFiles : public SipE2EInCall {
protected:
    void Play(const QString& path, int id) {
        c.Send(QString(R"({"t":4,"r":"play","i":%1,"b":{"file":"%2"}})").arg(id).arg(path));
        ASSERT_EQ(Expect(Reply(id)), Reply(id));
    }
    QTemporaryDir files;
    Client other;  // only sends heartbeats
};

TEST_F(SipE2EHostileFiles, AFifoNamedLikeAWavFileIsAMissingFileAndNeverOpened) {
    Connect();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(other.Connect(me.port));
    const QString path = files.path() + "/x.wav";
    hostile::Fifo fifo(path.toStdString());
    ASSERT_TRUE(fifo.Made());
    Play(path, 61);
    const e2e::Heartbeats h = e2e::SendHeartbeats(other, 1000);
    EXPECT_TRUE(service.WaitLog("play error! file not exists:" + path)) << service.Log().toStdString();
    // Nobody has the FIFO open for reading, nor waits to.
    const int w = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
    const int why = errno;
    if (w >= 0) ::close(w);
    EXPECT_TRUE(w < 0 && why == ENXIO) << "the FIFO has a reader";
    EXPECT_TRUE(fifo.Release()) << "the service was caught opening the FIFO";
    e2e::ExpectAnswered(h);
    EXPECT_TRUE(Routes("onStartPlay").isEmpty()) << Seen().toStdString();
    HangUp();
}

// WAV files no player can read, played into the call: each is traced as a
// file that cannot be played, and the client hears of none.
TEST_F(SipE2EHostileFiles, UnreadableWavFilesDoNotStart) {
    Connect();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<hostile::BadWav> bad = hostile::UnreadableWavs();
    int id = 100;
    for (const hostile::BadWav& b : bad) {
        SCOPED_TRACE(b.fault);
        const QString path = files.path() + "/bad" + QString::number(id) + ".wav";
        ASSERT_TRUE(hostile::WriteBytes(path.toStdString(), b.bytes));
        Play(path, id++);
        EXPECT_TRUE(service.WaitLog("):" + path)) << service.Log().toStdString();
    }
    HangUp();
    ASSERT_FALSE(HasFatalFailure());
    const QString log = service.Log();
    EXPECT_EQ(log.count("play error! file cannot be played ("), static_cast<int>(bad.size())) << log.toStdString();
    EXPECT_FALSE(log.contains(QString::fromUtf8("开始播放文件"))) << log.toStdString();
    EXPECT_FALSE(log.contains("Error Create Player")) << log.toStdString();  // the library was never asked
    EXPECT_TRUE(Routes("onStartPlay").isEmpty()) << Seen().toStdString();
    EXPECT_TRUE(Routes("onPlayed").isEmpty()) << Seen().toStdString();
}

TEST_F(SipE2EHostileFiles, AGibibyteWavFileStreamsIntoTheCall) {
    // Two seconds of 1000 Hz, then silence (holes) up to 1 GiB.
    std::vector<std::int16_t> tone(16000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * 1000 * i / 8000.0));
    const QString big = files.path() + "/big.wav";
    ASSERT_TRUE(hostile::MakeSparseWav(big.toStdString(), 1024LL * 1024 * 1024, tone));
    Connect();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(other.Connect(me.port));
    const qint64 pid = service.Process().processId();
    const std::int64_t resident = hostile::ResidentKiB(pid);
    const qint64 read = BytesRead(pid);
    ASSERT_GT(resident, 0);
    ASSERT_GE(read, 0);
    Play(big, 62);
    const QByteArray started = Until([](const QByteArray& p) { return IsRoute(p, "onStartPlay"); });
    ASSERT_EQ(PathOf(started), big) << Seen().toStdString();
    e2e::ExpectAnswered(e2e::SendHeartbeats(other, 1500));
    // Past the tone (the call recording is the clock), still playing, and
    // neither read whole nor held in memory.
    ASSERT_TRUE(WaitWavSeconds(recording, WavSeconds(recording) + 1.0)) << WavSeconds(recording);
    EXPECT_TRUE(Routes("onPlayed").isEmpty()) << Seen().toStdString();
    EXPECT_LT(BytesRead(pid) - read, 64LL * 1024 * 1024);
    EXPECT_LT(hostile::ResidentKiB(pid) - resident, hostile::StreamingBoundKiB(64 * 1024)) << "KiB before: " << resident;
    c.Send(R"({"t":4,"r":"stopPlay","i":63,"b":{"noDelay":true}})");
    ASSERT_EQ(Expect(Reply(63)), Reply(63));
    cursor = 0;
    ASSERT_EQ(PathOf(Until([](const QByteArray& p) { return IsRoute(p, "onPlayed"); })), big) << Seen().toStdString();
    HangUp();
    ASSERT_FALSE(HasFatalFailure());
    // The far end heard the file's tone.
    e2e::Sound heard;
    QString error;
    ASSERT_TRUE(e2e::ReadSound(FarHeard(), heard, &error)) << error.toStdString();
    double loudest = 0;
    for (double t = 0; t + 0.1 <= heard.Seconds(); t += 0.1)
        loudest = std::max(loudest, audio::ToneLevel(heard.Slice(t, t + 0.1), heard.rate, 1000));
    EXPECT_GT(loudest, 0.02) << "the far end never heard the tone";
    EXPECT_NEAR(audio::DominantFrequency(heard.Slice(0, heard.Seconds()), heard.rate, 600, 2000), 1000, 20);
}

// ---- recorded calls on a busy machine ---------------------------------------------------

// Whether a thread of a process at idle priority may take the normal
// priority back (what the media clock asks for), tried in a child.
bool NormalPriorityAllowed() {
    const pid_t child = fork();
    if (child == 0) _exit(setpriority(PRIO_PROCESS, 0, 19) == 0 && setpriority(PRIO_PROCESS, 0, 0) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Three services each in a recorded call with a far end of its own, at the
// same time, while a busy loop runs on every core: each recording keeps the
// far end's tone in at least 99 % of its 20 ms frames after the first
// second. (This case runs alone: its load would starve the others.)
class SipE2ELoaded : public ::testing::Test {
protected:
    static constexpr int kCalls = 3;
    static constexpr double kSeconds = 40;
    void SetUp() override {
        if (!NormalPriorityAllowed()) GTEST_SKIP() << "no thread may take the normal priority back here";
        const char* agents[kCalls][2] = {{kAgent, kAgentPw}, {kLogin, kLoginPw}, {kOther, "other-pw-1003"}};
        std::vector<sipt::SipUser> users;
        for (int i = 0; i < kCalls; ++i) {
            users.push_back({agents[i][0], agents[i][1]});
            users.push_back({farUser(i), "far-pw"});
        }
        ASSERT_TRUE(kam.Start(users)) << kam.Failure();
        for (int i = 0; i < kCalls; ++i) {
            sipt::BaresipOptions o;
            o.user = farUser(i);
            o.password = "far-pw";
            o.kamailioPort = kam.port();
            o.autoAnswer = true;
            o.source = "ausine,440";
            o.statusLine = false;
            ASSERT_TRUE(fars[i].Start(o)) << fars[i].Failure();
            AboveTheLoad(fars[i].proc().pid());
            phones[i].Start(kam.server(), agents[i][0], agents[i][1]);
            if (HasFatalFailure()) return;
            phones[i].StartDevice();
            if (HasFatalFailure()) return;
        }
    }
    void TearDown() override {
        StopLoad();
        if (HasFailure())
            for (int i = 0; i < kCalls; ++i) std::fprintf(stderr, "%s", phones[i].Report(farUser(i).c_str()).c_str());
    }
    static std::string farUser(int i) { return "2000" + std::to_string(i + 1); }
    // The far ends stand for phones elsewhere, whose clocks this machine's
    // load does not touch: their threads (and those they start) run above it.
    static void AboveTheLoad(int pid) {
        for (const QString& tid : QDir(QString("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            setpriority(PRIO_PROCESS, static_cast<id_t>(tid.toInt()), -10);
    }
    void StartLoad() {
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
            load.emplace_back([this] {
                while (!stop.load(std::memory_order_relaxed)) {
                }
            });
    }
    void StopLoad() {
        stop = true;
        for (auto& t : load) t.join();
        load.clear();
    }

    sipt::Kamailio kam;
    sipt::Baresip fars[kCalls];
    Phone phones[kCalls];
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
};

TEST_F(SipE2ELoaded, ThreeRecordedCallsKeepTheFarEndsToneWhileEveryCoreIsBusy) {
    QString recordings[kCalls];
    for (int i = 0; i < kCalls; ++i) {
        Phone& p = phones[i];
        const int from = static_cast<int>(p.seen.size());
        p.c.Send(QString(R"({"t":4,"r":"makeCall","i":80,"b":{"to":"%1","cid":"load"}})").arg(QString::fromStdString(farUser(i))));
        ASSERT_EQ(p.Expect(Reply(80)), Reply(80));
        const QByteArray number = QByteArray::fromStdString(farUser(i));
        ASSERT_EQ(p.Expect(State(8, number), 15000), State(8, number)) << p.Seen().toStdString();
        p.cursor = from;
        recordings[i] = PathOf(p.Until([](const QByteArray& n) { return IsRoute(n, "onStartRecord"); }));
        ASSERT_FALSE(recordings[i].isEmpty()) << p.Seen().toStdString();
    }
    StartLoad();
    for (int i = 0; i < kCalls; ++i)
        ASSERT_TRUE(WaitWavSeconds(recordings[i], kSeconds, static_cast<int>(kSeconds * 1000) + 30000))
            << WavSeconds(recordings[i]);
    StopLoad();
    for (Phone& p : phones) {
        p.c.Send(R"({"t":4,"r":"hangUp","i":89,"b":{}})");
        ASSERT_EQ(p.Expect(Reply(89), 10000), Reply(89));
    }
    for (int i = 0; i < kCalls; ++i) {
        SCOPED_TRACE(recordings[i].toStdString());
        e2e::Sound heard;
        QString error;
        ASSERT_TRUE(e2e::ReadSound(recordings[i], heard, &error)) << error.toStdString();
        ASSERT_GE(heard.Seconds(), kSeconds);
        // The tone's level in each 20 ms frame from the first second on,
        // against the level it has in the recording as a whole.
        std::vector<double> level;
        for (double t = 1.0; t + 0.02 <= kSeconds; t += 0.02) level.push_back(audio::ToneLevel(heard.Slice(t, t + 0.02), heard.rate, 440));
        std::vector<double> sorted = level;
        std::sort(sorted.begin(), sorted.end());
        const double typical = sorted[sorted.size() / 2];
        ASSERT_GT(typical, 0.02) << "no tone";
        std::string gaps;
        size_t held = 0;
        for (size_t k = 0; k < level.size(); ++k) {
            if (level[k] > typical / 2)
                ++held;
            else if (gaps.size() < 400)
                gaps += QString::number(1.0 + 0.02 * static_cast<double>(k), 'f', 2).toStdString() + " ";
        }
        EXPECT_GE(static_cast<double>(held), 0.99 * static_cast<double>(level.size()))
            << held << " of " << level.size() << " frames hold the tone; without it at " << gaps;
    }
}

// ---- 8. G.729 between two services -------------------------------------------------------

// baresip here has no G.729 module: two services call each other through
// their own registrar, and what went over the wire is taken from a capture
// of the loopback interface.
class SipE2ETwoServices : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kam.Start({{kAgent, kAgentPw}, {kLogin, kLoginPw}})) << kam.Failure();
        for (auto [phone, user, password] : {std::tuple{&caller, kAgent, kAgentPw}, std::tuple{&callee, kLogin, kLoginPw}}) {
            phone->Start(kam.server(), user, password);
            if (HasFatalFailure()) return;
            phone->StartDevice();
            if (HasFatalFailure()) return;
        }
    }
    void TearDown() override {
        if (HasFailure())
            std::fprintf(stderr, "%s%s", caller.Report("the caller").c_str(), callee.Report("the callee").c_str());
    }
    // The caller dials the callee, whose client answers.
    void Connect() {
        caller.c.Send(QString(R"({"t":4,"r":"makeCall","i":70,"b":{"to":"%1","cid":"two"}})").arg(kLogin));
        ASSERT_EQ(caller.Expect(Reply(70)), Reply(70));
        ASSERT_FALSE(callee.Until([](const QByteArray& p) { return p.contains("\"state\":5"); }).isEmpty())
            << callee.Seen().toStdString();
        callee.c.Send(R"({"t":4,"r":"offHook","i":71})");
        ASSERT_EQ(callee.Expect(Reply(71)), Reply(71));
        ASSERT_EQ(caller.Expect(State(8, kLogin)), State(8, kLogin)) << caller.Seen().toStdString();
        ASSERT_FALSE(callee.Until([](const QByteArray& p) { return p.contains("\"state\":8"); }).isEmpty())
            << callee.Seen().toStdString();
    }
    // The caller hangs up; both lines are Ready again.
    void HangUp() {
        const int ending = static_cast<int>(caller.seen.size());
        caller.c.Send(R"({"t":4,"r":"hangUp","i":79,"b":{}})");
        ASSERT_EQ(caller.Expect(Reply(79), 10000), Reply(79));
        ASSERT_EQ(caller.ExpectSince(ending, State(2, "")), State(2, "")) << caller.Seen().toStdString();
        ASSERT_EQ(callee.Expect(State(2, "")), State(2, "")) << callee.Seen().toStdString();
    }

    sipt::Kamailio kam;
    Phone caller, callee;
    sipt::TempDir files;
};

// The first message among `all` that `from` sent with an SDP body and whose
// start line begins with `start`; empty when none.
QByteArray SentWithSdp(const QList<e2e::Datagram>& all, int from, const QByteArray& start, const char* method) {
    const QRegularExpression cseq(QStringLiteral("\r\nCSeq: *\\d+ %1\r\n").arg(QLatin1String(method)));
    for (const e2e::Datagram& d : all)
        if (d.srcPort == from && d.payload.startsWith(start) && !e2e::SdpOf(d.payload).isEmpty() &&
            cseq.match(QString::fromLatin1(d.payload)).hasMatch())
            return d.payload;
    return {};
}

TEST_F(SipE2ETwoServices, G729CarriesAPlayedToneFromOneServiceToTheOther) {
    const QString tone = QString::fromStdString(files.file("tone700.wav"));
    ASSERT_TRUE(e2e::MakeTone(tone, 700, 2));
    const QString pcap = QString::fromStdString(files.file("lo.pcap"));
    e2e::LoopbackCapture capture;
    ASSERT_TRUE(capture.Start(pcap)) << capture.Failure().toStdString();
    Connect();
    ASSERT_FALSE(HasFatalFailure());
    // The caller plays its tone into the call; it ends by itself.
    caller.c.Send(QString(R"({"t":4,"r":"play","i":72,"b":{"file":"%1"}})").arg(tone));
    ASSERT_EQ(caller.Expect(Reply(72)), Reply(72));
    ASSERT_FALSE(caller.Until([](const QByteArray& p) { return IsRoute(p, "onStartPlay"); }).isEmpty())
        << caller.Seen().toStdString();
    ASSERT_FALSE(caller.Until([](const QByteArray& p) { return IsRoute(p, "onPlayed"); }, 10000).isEmpty())
        << caller.Seen().toStdString();
    HangUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(capture.Stop()) << capture.Failure().toStdString();

    QList<e2e::Datagram> all;
    QString error;
    ASSERT_TRUE(e2e::ReadPcapUdp(pcap, &all, &error)) << error.toStdString();
    // The offer and the answer put G.729 first.
    const QByteArray invite = SentWithSdp(all, caller.sipPort, "INVITE ", "INVITE");
    const QByteArray ok = SentWithSdp(all, callee.sipPort, "SIP/2.0 200 ", "INVITE");
    ASSERT_FALSE(invite.isEmpty()) << all.size() << " datagrams";
    ASSERT_FALSE(ok.isEmpty()) << invite.toStdString();
    int callerRtp = 0, calleeRtp = 0;
    const QList<int> offered = e2e::AudioPayloadTypes(e2e::SdpOf(invite), &callerRtp);
    const QList<int> answered = e2e::AudioPayloadTypes(e2e::SdpOf(ok), &calleeRtp);
    EXPECT_EQ(offered.value(0), 18) << invite.toStdString();
    EXPECT_EQ(answered.value(0), 18) << ok.toStdString();
    EXPECT_TRUE(e2e::SdpOf(ok).contains("a=rtpmap:18 G729/8000\r\n")) << ok.toStdString();
    ASSERT_GT(callerRtp, 0);
    ASSERT_GT(calleeRtp, 0);

    // Both ways: RTP of payload type 18 only, in whole 10-byte frames.
    struct Way {
        const char* name;
        int from, to;
        QByteArray stream;
        int packets = 0;
    } ways[] = {{"caller to callee", callerRtp, calleeRtp, {}}, {"callee to caller", calleeRtp, callerRtp, {}}};
    for (Way& w : ways) {
        SCOPED_TRACE(w.name);
        for (const e2e::Datagram& d : all) {
            if (d.srcPort != w.from || d.dstPort != w.to) continue;
            e2e::RtpPacket rtp;
            ASSERT_TRUE(e2e::ParseRtp(d.payload, &rtp)) << d.payload.toHex().toStdString();
            ASSERT_EQ(rtp.payloadType, 18);
            ASSERT_TRUE(!rtp.payload.isEmpty() && rtp.payload.size() % 10 == 0) << rtp.payload.size();
            w.stream += rtp.payload;
            ++w.packets;
        }
        // At least the tone's two seconds of 20 ms packets.
        EXPECT_GE(w.packets, 100);
    }

    // What the caller sent, decoded: about two seconds of 700 Hz.
    const QString sent = QString::fromStdString(files.file("sent.g729"));
    QFile f(sent);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(ways[0].stream) == ways[0].stream.size());
    f.close();
    e2e::Sound heard;
    ASSERT_TRUE(e2e::DecodeG729(sent, heard, &error)) << error.toStdString();
    std::vector<double> level;
    for (double t = 0; t + 0.1 <= heard.Seconds(); t += 0.1)
        level.push_back(audio::ToneLevel(heard.Slice(t, t + 0.1), heard.rate, 700));
    const double loudest = level.empty() ? 0 : *std::max_element(level.begin(), level.end());
    ASSERT_GT(loudest, 0.05) << "no 700 Hz in " << heard.Seconds() << " s";
    size_t first = level.size(), last = 0;
    for (size_t i = 0; i < level.size(); ++i)
        if (level[i] > loudest / 2) {
            first = std::min(first, i);
            last = i;
        }
    const double toneSeconds = static_cast<double>(last - first + 1) / 10;
    EXPECT_NEAR(toneSeconds, 2.0, 0.3);
    EXPECT_NEAR(audio::DominantFrequency(heard.Slice(first / 10.0, (last + 1) / 10.0), heard.rate, 200, 2000), 700, 20);
}

// A sipUrl the library cannot send a REGISTER to (this build has no TCP
// transport): the login is answered with its account, then its result false
// (a client that waits for it is not left waiting).
TEST_F(SipE2ELoginOnly, ALoginTheLibraryCannotSendIsAnsweredThenFails) {
    c.Send(R"({"t":4,"r":"checkDevice","i":1,"b":{"n":2}})");
    ASSERT_EQ(Expect(Reply(1)), Reply(1));
    c.Send(QString(R"({"t":4,"r":"sipLogin","i":21,"b":{"sipUrl":"%1;transport=tcp","userName":"%2","password":"%3"}})")
               .arg(QString::fromStdString(server()), kLogin, kLoginPw));
    const QByteArray answer = R"({"type":4, "id":21, "code":200, "body":1})" "\r\n";
    ASSERT_EQ(Expect(answer), answer) << Seen().toStdString();
    ASSERT_EQ(Expect(Reply(21)), Reply(21));
    const QByteArray result = Notice("onSipLoginResult", "\"accId\":1,\"success\":false");
    ASSERT_EQ(Expect(result, 10000), result) << Seen().toStdString();
    EXPECT_TRUE(service.WaitLog(QString::fromUtf8("其他sip注册登录异常, 代码:503"))) << service.Log().toStdString();
}

// A sipLogout whose registrar does not answer the un-REGISTER waits its
// second for it, and meanwhile another client's heartbeats are answered.
TEST_F(SipE2ELoginOnly, ALogoutWaitingForAQuietRegistrarServesTheOtherClients) {
    sipt::ScriptedRegistrar registrar;
    c.Send(R"({"t":4,"r":"checkDevice","i":1,"b":{"n":2}})");
    ASSERT_EQ(Expect(Reply(1)), Reply(1));
    c.Send(QString(R"({"t":4,"r":"sipLogin","i":31,"b":{"sipUrl":"%1","userName":"2001","password":"pw-2001"}})")
               .arg(QString::fromStdString(registrar.server())));
    ASSERT_EQ(Expect(Reply(31)), Reply(31)) << Seen().toStdString();
    const QByteArray result = Notice("onSipLoginResult", "\"accId\":1,\"success\":true");
    ASSERT_EQ(Expect(result), result) << Seen().toStdString();
    registrar.LeaveUnregistersUnanswered();
    Client other;
    ASSERT_TRUE(other.Connect(me.port));
    other.Send(R"({"t":3})");
    ASSERT_EQ(other.Next(), QByteArray(R"({"type":3})"));
    e2e::Heartbeats beats;
    QElapsedTimer logout;
    logout.start();
    c.Send(R"({"t":4,"r":"sipLogout","i":32,"b":{"accId":1}})");
    std::thread beating([&] { beats = e2e::SendHeartbeats(other, 1500); });
    const QByteArray reply = Expect(Reply(32), 10000);
    const qint64 took = logout.elapsed();
    beating.join();
    ASSERT_EQ(reply, Reply(32));
    EXPECT_GE(registrar.unregisters(), 1);  // (sent again while unanswered)
    EXPECT_GE(took, 900) << "the logout did not wait for the un-REGISTER's answer";
    e2e::ExpectAnsweredWithin(beats, 500);
    // That un-REGISTER is still sent again and again: the logout of another
    // account, whose registrar answers, does not wait for it.
    LogIn(33, kLogin, kLoginPw, 1);  // the library's first account again
    ASSERT_FALSE(HasFatalFailure());
    QElapsedTimer second;
    second.start();
    c.Send(R"({"t":4,"r":"sipLogout","i":34,"b":{"accId":1}})");
    ASSERT_EQ(Expect(Reply(34), 10000), Reply(34));
    EXPECT_LT(second.elapsed(), 600 * e2e::kSlowBuild) << "the logout waited for another account's un-REGISTER";
    EXPECT_TRUE(Holds(kLogin, false, 0)) << peers->kam->Rpc("ul.dump");
}

// The device account's registrar at an address the soft-phone's transport
// (IPv4, on loopback) cannot send to: the REGISTER cannot be sent, and the
// line says the device cannot work (state 1, with the message for any other
// code) instead of staying where it was.
class SipE2EUnsendableDevice : public SipE2E {
protected:
    std::string DeviceServer() const override { return "[::1]:" + std::to_string(peers->kam->port()); }
};

TEST_F(SipE2EUnsendableDevice, TheLineReportsNoRington) {
    c.Send(R"({"t":4,"r":"checkDevice","i":1,"b":{"n":4}})");
    ASSERT_EQ(Expect(Reply(1)), Reply(1));
    ASSERT_EQ(Expect(State(1, ""), 30000), State(1, "")) << Seen().toStdString();
    EXPECT_TRUE(service.WaitLog(QString::fromUtf8("其他sip注册登录异常, 代码:503"))) << service.Log().toStdString();
    for (const QByteArray& p : Routes("onCallStateChange")) EXPECT_FALSE(p.contains("\"state\":2")) << p.toStdString();
}

}  // namespace
