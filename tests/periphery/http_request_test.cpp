/*
 * Sends cReq's requests to a live server on the loopback address and checks both ends: the raw
 * bytes the server recorded, and the text, error or message box the caller got. The fixture
 * installs a Qt event loop and a prompt handler before each test, so a message box is answered at
 * once and its text kept. A test sets up the server's reply first, then calls Init, adds headers
 * and sends. The server takes requests until it goes out of scope, so one test can compare several
 * in a row.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "platform/core/codec.h"
#include "platform/core/prompter.h"
#include "platform/core/qt_loop.h"
#include "service/foundation/errors.h"
#include "service/foundation/http_request.h"
#include "service/host/mmain.h"
#include "tests/support/core_app.h"
#include "tests/support/http_endpoint.h"
#include "tests/support/vb_error.h"

namespace {

// An HTTP server on 127.0.0.1 that records what it got and answers with a
// set status and body after a set delay.
class TestServer : public FakeHttpEndpoint {
public:
    // Read again for each reply, so a test can change them between two requests, as when the
    // status goes from 200 to 404.
    int status = 200;
    QByteArray body;
    int delayMs = 0;

    // The base is built before status, body and delayMs, so the lambda may only be stored here,
    // not run. It holds this, which ties it to the object's address.
    TestServer()
        : FakeHttpEndpoint([this](std::size_t) {
              // Content-Length counts encoded bytes, not characters: two Chinese characters in
              // CP936 give 4.
              return Reply{"HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " +
                               QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                           delayMs};
          }) {}
    int Port() const { return port(); }
    QString Url() const { return QString("http://127.0.0.1:%1/path?q=1").arg(Port()); }
    // The request's header lines (without the request line).
    static QList<QByteArray> Headers(const Request& request) {
        // Splitting at '\n' leaves a '\r' on each line; trimming removes it so that whole lines
        // can be compared.
        QList<QByteArray> out = request.head.split('\n');
        out.removeFirst();
        for (QByteArray& l : out) l = l.trimmed();
        return out;
    }
};

class HttpRequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TestCoreApp(); }
    plat::QtLoop loop;
    QStringList boxes;
    void SetUp() override {
        plat::SetLoop(&loop);
        MMain::ResetState();
        plat::SetPromptHandler([this](const plat::Prompt& p) {
            boxes << p.text;
            return static_cast<int>(plat::IDOK);
        });
    }
    void TearDown() override {
        // The handler and the loop pointer both refer to members of this fixture, so they must be
        // gone before it is destroyed.
        plat::SetPromptHandler({});
        plat::SetLoop(nullptr);
    }
};

bool hasHeader(const QList<QByteArray>& headers, const QByteArray& line) { return headers.contains(line); }

}  // namespace

TEST_F(HttpRequestTest, GetIgnoresHeadersAndDecodesGb2312) {
    TestServer server;
    // Five characters, 10 bytes. The reply names no charset, so the decoding has to be cReq's own
    // choice.
    server.body = plat::ToCp936(QString::fromUtf8("你好，世界"));
    cReq req;
    req.Init(server.Url());
    req.add_header("X-One", "1");
    // An empty text makes the request a GET, and the header added above is then left out.
    EXPECT_EQ(req.GetResult(""), QString::fromUtf8("你好，世界"));
    ASSERT_EQ(server.requests.size(), 1);
    EXPECT_TRUE(server.requests[0].head.startsWith("GET /path?q=1 HTTP/1.1\r\n"));
    EXPECT_FALSE(server.requests[0].head.contains("X-One"));
    EXPECT_TRUE(server.requests[0].body.isEmpty());
}

TEST_F(HttpRequestTest, PostSendsGb2312BodyAndHeadersInOrder) {
    TestServer server;
    server.body = plat::ToCp936(QString::fromUtf8("收到"));
    cReq req;
    req.Init(server.Url());
    req.add_header("X-Second", QString::fromUtf8("值"));
    req.add_header("X-First", "a");
    req.add_header("x-first", "b");  // another case is another header
    // The exact same name is refused with error 457. The refused "c" must leave no trace: the
    // field checked below is still "a, b".
    EXPECT_EQ(ErrorOf([&] { req.add_header("X-First", "c"); }), 457);
    QString text = QString::fromUtf8("中文内容 abc");
    EXPECT_EQ(req.GetResult(text), QString::fromUtf8("收到"));
    ASSERT_EQ(server.requests.size(), 1);
    const TestServer::Request& r = server.requests[0];
    EXPECT_TRUE(r.head.startsWith("POST /path?q=1 HTTP/1.1\r\n"));
    EXPECT_EQ(r.body, plat::ToCp936(text));
    QList<QByteArray> h = TestServer::Headers(r);
    qsizetype second = h.indexOf("X-Second: " + plat::ToCp936(QString::fromUtf8("值")));
    // Names that differ in case are two headers, one field on the wire.
    qsizetype first = h.indexOf("X-First: a, b");
    // indexOf gives -1 for a missing line, so these two checks prove that both headers are there
    // as well as their order.
    EXPECT_GE(second, 0);
    EXPECT_GT(first, second);
}

TEST_F(HttpRequestTest, SlowServerIsNotWaitedFor) {
    TestServer server;
    server.delayMs = 4000;
    server.body = "late";
    cReq req;
    req.Init(server.Url());
    std::uint32_t start = plat::GetTickCount();
    EXPECT_THROW(req.GetResult(""), rt::VbError);
    // Unsigned subtraction stays right if the tick counter wraps in between.
    std::uint32_t took = plat::GetTickCount() - start;
    EXPECT_GE(took, 2900u);
    // The upper bound lies below the server's 4000 ms delay, so the call must have given up by
    // itself; the lower one shows that it did wait about 3 s.
    EXPECT_LT(took, 3900u);
}

TEST_F(HttpRequestTest, WithoutInitNothingIsSent) {
    cReq req;
    EXPECT_THROW(req.GetResult("x"), rt::VbError);
    EXPECT_THROW(req.add_header("a", "b"), rt::VbError);
}

TEST_F(HttpRequestTest, PortNoticeOnceAndItsMessages) {
    TestServer server;
    cReq req;
    // This host name can never resolve: the notice must go to the port passed in, not to Init's
    // address.
    req.Init("http://unused.invalid/");
    req.PostNotifyCientServer(server.Port(), 30358);
    ASSERT_EQ(server.requests.size(), 1);
    const TestServer::Request& r = server.requests[0];
    EXPECT_TRUE(r.head.startsWith("POST / HTTP/1.1\r\n"));
    EXPECT_EQ(r.body, QByteArray("act=vostrel&data=127.0.0.1:30358"));
    QList<QByteArray> h = TestServer::Headers(r);
    EXPECT_TRUE(hasHeader(h, "Content-Length: 32"));
    EXPECT_TRUE(hasHeader(h, "CONTENT-TYPE: application/x-www-form-urlencoded"));
    EXPECT_TRUE(boxes.isEmpty());

    server.status = 404;
    req.PostNotifyCientServer(server.Port(), 30358);
    EXPECT_EQ(server.requests.size(), 2);  // a single attempt
    EXPECT_EQ(boxes, QStringList({QString::fromUtf8("通知协商端口失败，服务端口%1返回Http错误:404").arg(server.Port())}));

    // A request that cannot even be opened: the error's number, and nothing more.
    boxes.clear();
    req.PostNotifyCientServer(-1, 30358);
    EXPECT_EQ(boxes, QStringList({QString::fromUtf8("通知协商端口失败，错误号:5")}));
    EXPECT_EQ(server.requests.size(), 2);
}
