// The built service with the simulated voice box, driven by a client over
// TCP and by the box's control port (the user at the box and the far end).
#include <gtest/gtest.h>

#include <iostream>

#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>

#include "tests/e2e/service_harness.h"

namespace {

using e2e::Client;

// The box's control port: one command line, one answer line.
class BoxPort {
public:
    bool Connect(int port, int timeoutMs = 10000) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            sock_.connectToHost("127.0.0.1", static_cast<quint16>(port));
            if (sock_.waitForConnected(500)) return true;
            sock_.abort();
        }
        return false;
    }
    QByteArray Command(const QByteArray& line) {
        sock_.write(line + "\n");
        sock_.waitForBytesWritten(1000);
        QElapsedTimer t;
        t.start();
        while (!sock_.canReadLine() && t.elapsed() < 5000) sock_.waitForReadyRead(100);
        return sock_.readLine().trimmed();
    }

private:
    QTcpSocket sock_;
};

class VoiceBoxE2E : public ::testing::Test {
protected:
    e2e::Service service;
    int port = e2e::FreePort();
    int boxPort = e2e::FreePort();
    Client c;
    BoxPort box;

    void SetUp() override {
        qputenv("VOSTREL_VOICEBOX_PORT", QByteArray::number(boxPort));
        ASSERT_TRUE(service.Start({"--l=" + QString::number(port)}, port));
        qunsetenv("VOSTREL_VOICEBOX_PORT");
        ASSERT_TRUE(c.Connect(port));
    }
    // The next packet that is a call-state report (other notifications are
    // collected in `others`).
    std::string NextState(int timeoutMs = 5000) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            QByteArray p = c.Next(timeoutMs - static_cast<int>(t.elapsed()));
            if (p.isEmpty()) break;
            if (p.contains("\"onCallStateChange\"")) return p.toStdString();
            others << p;
        }
        return {};
    }
    static std::string State(int s, const char* number) {
        return (QByteArray(R"({"type":4,"route":"onCallStateChange", "code":200, "body":{"state":)") +
               QByteArray::number(s) + R"(, "number":")" + number + "\"}}\r\n").toStdString();
    }
    QList<QByteArray> others;
};

TEST_F(VoiceBoxE2E, CheckDeviceThenAnOutgoingAndAnIncomingCall) {
    c.Send(R"({"t":4,"r":"checkDevice","i":1,"b":{"n":2}})");
    EXPECT_EQ(c.Next(), QByteArray(R"({"type":4,"id":1, "code":200, "body":{}})"));
    // The Initializing report is deferred by 50 ms while the box's report
    // comes at the end of its set-up: on a busy machine the set-up takes
    // longer and the two arrive the other way round.
    std::string first = NextState(), second = NextState();
    const std::string initializing = R"({"type":4,"route":"onCallStateChange", "code":200, "body":{"state":0}})" "\r\n";
    std::string found = first == initializing ? second : first;
    EXPECT_TRUE(QByteArray::fromStdString(found).startsWith(
        R"({"type":4,"route":"onCallStateChange", "code":200, "body":{"state":7, "serial":20230001, "type":2, "success":true,"version":")"))
        << found;
    EXPECT_EQ(first == initializing ? first : second, initializing);
    EXPECT_EQ(NextState(), State(2, ""));  // the line probe answered
    ASSERT_TRUE(box.Connect(boxPort));

    // Outgoing: the user lifts the handset, dialing ends, the far end
    // answers, the user puts the handset down.
    c.Send(R"({"t":4,"r":"makeCall","i":2,"b":{"to":"10086"}})");
    EXPECT_EQ(c.Next(), QByteArray(R"({"type":4,"id":2, "code":200, "body":{}})"));
    EXPECT_EQ(NextState(), State(3, "10086"));
    EXPECT_EQ(box.Command("lift"), QByteArray("OK"));
    EXPECT_EQ(NextState(), State(4, "10086"));
    EXPECT_EQ(NextState(), State(5, "10086"));
    EXPECT_EQ(box.Command("answer").toStdString(), "OK");
    EXPECT_EQ(NextState(), State(8, "10086"));
    EXPECT_EQ(box.Command("putdown"), QByteArray("OK"));
    EXPECT_EQ(NextState(), State(2, ""));

    // Incoming: a ring with the caller's number, answered by offHook, the far
    // end hangs up.
    // (The line settles first: the hook change of the hang-up comes 60 ms later.)
    EXPECT_TRUE(service.WaitLog(QString::fromUtf8("通道1: 软摘挂机状态变化了 0"))) << service.Log().toStdString();
    EXPECT_EQ(box.Command("ring 13800000000 after"), QByteArray("OK"));
    EXPECT_EQ(NextState(), State(6, "13800000000"));
    c.Send(R"({"t":4,"r":"offHook","i":3})");
    std::string answered = NextState();
    EXPECT_EQ(answered, State(4, "13800000000"));
    EXPECT_EQ(NextState(), State(8, "13800000000"));
    EXPECT_EQ(box.Command("farhangup"), QByteArray("OK"));
    EXPECT_EQ(NextState(8000), State(2, ""));
    // The service's own log lies in its temporary folder, which goes with
    // the test: on a failure it is shown in the test's output instead.
    if (HasFailure()) std::cout << "the service's log:\n" << service.Log().toStdString() << std::endl;
    for (const QByteArray& p : others) EXPECT_FALSE(p.contains("\"code\":500")) << p.toStdString();
}

}  // namespace
