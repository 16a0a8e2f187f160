// The client protocol against the built service, with exact bytes.
#include <gtest/gtest.h>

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
    EXPECT_TRUE(c.Drain(300).isEmpty());
}

TEST_F(ClientProtocolE2E, SipLoginAnswerReachesEveryClient) {
    Client a, b;
    ASSERT_TRUE(a.Connect(port));
    ASSERT_TRUE(b.Connect(port));
    a.Send(R"({"t":3})");
    b.Send(R"({"t":3})");
    EXPECT_EQ(a.Next(), QByteArray(R"({"type":3})"));
    EXPECT_EQ(b.Next(), QByteArray(R"({"type":3})"));
    a.Send(R"({"t":4,"r":"sipLogin","i":13,"b":{"sipUrl":"127.0.0.1","userName":"1001","password":"pw"}})");
    const QByteArray answer = QByteArray(R"({"type":4, "id":13, "code":200, "body":0})") + "\r\n";
    EXPECT_EQ(a.Next(), answer);
    EXPECT_EQ(a.Next(), QByteArray(R"({"type":4,"id":13, "code":200, "body":{}})"));
    EXPECT_EQ(b.Next(), answer);
    EXPECT_FALSE(service.Log().contains("\"pw\""));  // the password never reaches the log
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

}  // namespace
