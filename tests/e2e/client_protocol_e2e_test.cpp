// The client protocol against the built service, with exact bytes.
#include <gtest/gtest.h>

#include <QFile>

#include "tests/e2e/service_harness.h"

namespace {

using e2e::Client;

class ClientProtocolE2E : public ::testing::Test {
protected:
    e2e::Service service;
    int port = e2e::FreePort();
    void SetUp() override { ASSERT_TRUE(service.Start({"--l=" + QString::number(port)}, port)); }
};

TEST_F(ClientProtocolE2E, ConversationWithOneClientFramedAndBare) {
    Client c;
    ASSERT_TRUE(c.Connect(port));
    c.Send(R"({"t":0,"b":{"user":"u1"}})");
    EXPECT_EQ(c.Next(), QByteArray(R"({"type":1,"sys":{"heartbeat":600}, "code":200, "body":{}})"));
    c.Send(R"({"t":2})", false);
    EXPECT_EQ(c.Next(), QByteArray(R"({"type":3})"));
    EXPECT_EQ(c.Next(), QByteArray(R"({"type":4,"route":"onMessage", "code":200, "body":{"version":"1.0.0.41"}})"));
    c.Send(R"({"t":3})");
    EXPECT_EQ(c.Next(), QByteArray(R"({"type":3})"));
    c.Send(R"({"t":4,"r":"makeCall","i":7,"b":{"to":"10086"}})");
    EXPECT_EQ(c.Next(), QByteArray(R"({"type":4,"id":7, "code":200, "body":{}})"));
    c.Send(R"({"t":4,"r":"hangUp","i":8,"m":1})");
    c.Send(R"({"t":4,"r":"scanDevices","i":9})");
    c.Send(R"({"t":4,"r":"noSuchRoute","i":10})", false);
    EXPECT_EQ(c.Next(), QByteArray(R"({"type":4,"id":10, "code":200, "body":{}})"));  // 8 and 9: no reply
    c.Send(R"({"t":4,"r":"setSpkVolumn","i":"a1","b":{"volumn":"x"}})");
    EXPECT_EQ(c.Next(), QByteArray(R"({"type":4,"id":"a1", "code":500, "body":{"error":"Type mismatch"}})"));
    // Nothing else was sent: the answer to a heartbeat comes next.
    c.Send(R"({"t":3})");
    EXPECT_EQ(c.Next(), QByteArray(R"({"type":3})"));
}

TEST_F(ClientProtocolE2E, SipLoginAnswerReachesEveryClient) {
    Client a, b;
    ASSERT_TRUE(a.Connect(port));
    ASSERT_TRUE(b.Connect(port));
    a.Send(R"({"t":3})");
    b.Send(R"({"t":3})");
    EXPECT_EQ(a.Next(), QByteArray(R"({"type":3})"));
    EXPECT_EQ(b.Next(), QByteArray(R"({"type":3})"));
    const QString secret = QStringLiteral("Login-Secret-7q");
    a.Send(QStringLiteral(R"({"t":4,"r":"sipLogin","i":13,"b":{"sipUrl":"127.0.0.1","userName":"1001","password":"%1"}})")
               .arg(secret));
    const QByteArray reply = R"({"type":4,"id":13, "code":200, "body":{}})";
    auto seen = [](const QList<QByteArray>& got) { return got.join("|").toStdString(); };
    // The login itself may push state notifications first; the answer goes
    // to every client, and the requester's reply follows it.
    QList<QByteArray> atA, atB;
    ASSERT_TRUE(a.Until([&](const QByteArray& p) { return p == reply; }, &atA)) << seen(atA);
    // The answer carries the account id the login got, as the service shows
    // it, or 0 when the login could not be made. The request's lines reach
    // the log at the end of its turn.
    ASSERT_TRUE(service.WaitLog(R"(Leave ProcessMessage, msg={"t":4,"r":"sipLogin")")) << service.Log().toStdString();
    const QString log = service.Log();
    const QString submitted = QStringLiteral("pjsip已成功提交测试登录请求，服务器Ip:127.0.0.1，用户名:1001, 帐户:{");
    QByteArray id = "0";
    if (log.contains(submitted)) {
        const qsizetype from = log.indexOf(submitted) + submitted.size();
        id = log.mid(from, log.indexOf('}', from) - from).toUtf8();
    } else {
        ASSERT_TRUE(log.contains(QStringLiteral("pjsip初始化失败!")) ||
                    log.contains(QStringLiteral("pjsip测试登录请求失败，服务器Ip:127.0.0.1，用户名:1001")))
            << "neither the login nor its failure is in the log:\n" << log.toStdString();
    }
    const QByteArray answer = R"({"type":4, "id":13, "code":200, "body":)" + id + "}\r\n";
    EXPECT_TRUE(atA.contains(answer)) << answer.toStdString() << " in " << seen(atA);
    EXPECT_TRUE(b.Until([&](const QByteArray& p) { return p == answer; }, &atB)) << seen(atB);
    // The password never reaches the log, not even inside another text; the
    // traced request shows it masked.
    EXPECT_FALSE(service.Log().contains(secret));
    EXPECT_TRUE(log.contains(R"("password":"***")"));
}

TEST_F(ClientProtocolE2E, AnHttpPostIsRefusedAndRunsNothing) {
    Client web;
    ASSERT_TRUE(web.Connect(port));
    const QByteArray body = R"({"t":4,"r":"close","i":1})" "\r\n";
    web.SendRaw("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
                QByteArray::number(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(web.ClosedByPeer());
    Client c;
    ASSERT_TRUE(c.Connect(port));
    c.Send(R"({"t":3})");
    EXPECT_EQ(c.Next(), QByteArray(R"({"type":3})"));
    EXPECT_EQ(service.Process().state(), QProcess::Running);
}

TEST_F(ClientProtocolE2E, CloseEndsTheServiceWithExitCodeZero) {
    Client c;
    ASSERT_TRUE(c.Connect(port));
    c.Send(R"({"t":4,"r":"close","i":1})");
    ASSERT_TRUE(service.WaitExit(10000));
    EXPECT_EQ(service.ExitCode(), 0);
    EXPECT_TRUE(service.Log().trimmed().endsWith("start exit process"));
}

// The next packet that is no notification (a notification has a route).
QByteArray NextReply(Client& c) {
    for (;;) {
        QByteArray p = c.Next();
        if (p.isEmpty() || !p.contains(R"("route":)")) return p;
    }
}

// A setting that does not convert, in config.ini or from setConfig, is traced
// and skipped: the device checks run to their end and the service keeps
// serving.
TEST(ClientProtocolBadSettingE2E, ANonNumberInTheFileOrFromTheClientLeavesTheServiceRunning) {
    e2e::Service service;
    int port = e2e::FreePort();
    {
        QFile ini(service.Folder() + "/config.ini");
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("busyCount=abc\r\nringbackCount=3\r\n");
    }
    ASSERT_TRUE(service.Start({"--l=" + QString::number(port)}, port));
    const QString checked = R"(NotifyClient:{"type":4,"route":"onCallStateChange", "code":200, "body":{"state":7)";
    Client c;
    ASSERT_TRUE(c.Connect(port));
    c.Send(R"({"t":4,"r":"checkDevice","i":1,"b":{"n":2}})");
    EXPECT_EQ(NextReply(c), QByteArray(R"({"type":4,"id":1, "code":200, "body":{}})"));
    ASSERT_TRUE(service.WaitLogCount(checked, 1)) << service.Log().toStdString();
    EXPECT_TRUE(service.Log().contains("setting busyCount=abc")) << "the bad value is traced";
    c.Send(R"({"t":4,"r":"setConfig","i":2,"b":{"config":{"fileRecordVolumn":"x","dialSpeed":90}}})");
    EXPECT_EQ(NextReply(c), QByteArray(R"({"type":4,"id":2, "code":500, "body":{"error":"Type mismatch"}})"));
    c.Send(R"({"t":4,"r":"checkDevice","i":3,"b":{"n":2}})");
    EXPECT_EQ(NextReply(c), QByteArray(R"({"type":4,"id":3, "code":200, "body":{}})"));
    EXPECT_TRUE(service.WaitLogCount(checked, 2)) << service.Log().toStdString();
    c.Send(R"({"t":3})");
    EXPECT_EQ(NextReply(c), QByteArray(R"({"type":3})"));
    EXPECT_EQ(service.Process().state(), QProcess::Running);
}

}  // namespace
