#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "platform/core/codec.h"
#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "service/host/mmain.h"
#include "service/host/port_notice.h"
#include "tests/support/core_app.h"
#include "tests/support/http_endpoint.h"
#include "tests/support/loopback.h"
#include "tests/support/program_folder_test.h"
#include "tests/support/log_lines.h"

namespace {

// Characters beyond ASCII become upper-case percent escapes of their UTF-8 bytes. Blanks and the
// separators '&', '=', '/' and ':' pass through, so a whole form body can be encoded in one call
// without losing its structure.
TEST(UrlEncode, EscapesOnlyWhatIsNotAscii) {
    struct Case {
        QString text, want;
    };
    // The rows sit on the borders of the UTF-8 lengths: U+0080 is the first character with two
    // bytes, U+07FF the last, and U+0800 the first with three. U+1F600 is held in a QString as two
    // surrogates, which must be joined into one sequence of four bytes instead of being escaped
    // one by one.
    const Case cases[] = {
        {"", ""},
        {"act=vostrel&data=127.0.0.1:30358", "act=vostrel&data=127.0.0.1:30358"},
        {"a b/c:d", "a b/c:d"},
        {QString(QChar(0x4E2D)), "%E4%B8%AD"},
        {"x" + QString(QChar(0xE9)) + "y", "x%C3%A9y"},
        {QString(QChar(0x7FF)) + QString(QChar(0x800)), "%DF%BF%E0%A0%80"},
        {QString(QChar(0x80)), "%C2%80"},
        {QString::fromUcs4(U"\U0001F600"), "%F0%9F%98%80"},
    };
    for (const auto& c : cases) EXPECT_EQ(MMain::UrlEncode(c.text), c.want) << c.text.toStdString();
}

// The client's endpoint: answers the n-th request with the n-th scripted
// status after its delay (real milliseconds), 200 past the script's end.
class FakeEndpoint : public FakeHttpEndpoint {
public:
    struct Answer {
        int status;
        int delayMs;
    };
    explicit FakeEndpoint(std::vector<Answer> script)
        : FakeHttpEndpoint([script = std::move(script)](std::size_t n) {
              // Requests count from 1, so request 1 reads script[0]. With a script of two answers,
              // request 3 gets a plain 200 without delay.
              const Answer a = n <= script.size() ? script[n - 1] : Answer{200, 0};
              // A 500 is sent with the words "Not Found" too; the log lines compared below hold
              // the number, not the words.
              const QByteArray reason = a.status == 200 ? "OK" : "Not Found";
              return Reply{"HTTP/1.1 " + QByteArray::number(a.status) + " " + reason +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                           a.delayMs};
          }) {}
};

class PortNotice : public ProgramFolderTest {
protected:
    void SetUp() override {
        TestCoreApp();
        ProgramFolderTest::SetUp();
        UseTestLog("notice.log");
        // 300 ms keeps the tests with late answers short, as this wait passes in real time.
        MMain::SetPortNoticeAnswerLimitForTests(300);
    }
    void TearDown() override {
        // 0 brings back the built-in limit, so the short one does not leak into later tests of
        // this program.
        MMain::SetPortNoticeAnswerLimitForTests(0);
        ProgramFolderTest::TearDown();
    }
    // The texts of the log lines (after time stamp and revision).
    QStringList lines() {
        QStringList out;
        // The piece after the last line break is empty and is skipped below; otherwise an empty
        // log would yield one line.
        for (const QByteArray& raw : LogFileBytes().split('\n')) {
            QString line = plat::FromAnsi(raw).trimmed();
            if (line.isEmpty()) continue;
            // Takes all from the third tab-separated field on, so a tab inside the text itself
            // would be kept.
            out << line.section('\t', 2);
        }
        return out;
    }
    // Unsigned subtraction gives the right distance even if the tick wraps round to 0 in between.
    std::uint32_t elapsed(std::uint32_t t0) { return loop.Tick() - t0; }
};

TEST_F(PortNotice, AnsweredAtTheFirstAttempt) {
    FakeEndpoint client({{200, 0}});
    const std::uint32_t t0 = loop.Tick();
    MMain::NotifyNegotiatedPort(client.port(), 30358);
    ASSERT_EQ(client.requests.size(), 1u);
    const QByteArray head = client.requests[0].head;
    EXPECT_TRUE(head.startsWith("POST / HTTP/1.1\r\n")) << head.toStdString();
    EXPECT_TRUE(head.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(client.port())));
    EXPECT_TRUE(head.contains("\r\nCONTENT-TYPE: application/x-www-form-urlencoded")) << head.toStdString();
    EXPECT_TRUE(head.toLower().contains("\r\ncontent-length: 32"));
    EXPECT_EQ(client.requests[0].body, "act=vostrel&data=127.0.0.1:30358");
    EXPECT_TRUE(lines().isEmpty());
    EXPECT_EQ(elapsed(t0), 0u);  // no wait after success
}

// While the answer is awaited the service serves its window messages
// (its clients' socket events among them).
TEST_F(PortNotice, WindowMessagesAreServedWhileTheAnswerIsAwaited) {
    FakeEndpoint client({{200, 100}});  // within the test's limit of 300 ms
    int served = 0;
    const plat::HWND w = plat::CreateMessageWindow([&](const plat::Msg& m) -> plat::LRESULT {
        if (m.message == 0x0400 + 77) ++served;  // a message of its own
        return 0;
    });
    // Posted before the call, so the message is already queued when the wait for the answer
    // begins.
    ASSERT_TRUE(plat::PostMessage(w, 0x0400 + 77));
    MMain::NotifyNegotiatedPort(client.port(), 30358);
    EXPECT_EQ(client.requests.size(), 1u);
    EXPECT_EQ(served, 1);  // no wait after the success served it
    plat::DestroyWindow(w);
}

TEST_F(PortNotice, OtherStatusThreeTimes) {
    // The fourth answer would be a success; that the count stays at 3 shows that the attempts end
    // there.
    FakeEndpoint client({{404, 0}, {404, 0}, {404, 0}, {200, 0}});
    const std::uint32_t t0 = loop.Tick();
    MMain::NotifyNegotiatedPort(client.port(), 30360);
    EXPECT_EQ(client.requests.size(), 3u);
    const QString line = QString::fromUtf8("通知协商端口失败，服务端口") + QString::number(client.port()) +
                         QString::fromUtf8("，返回Http错误:404");
    EXPECT_EQ(lines(), (QStringList{line, line, line}));
    // 1002 + 1004 + 1006 ms of waits, also after the third attempt.
    EXPECT_GE(elapsed(t0), 3012u);
    // The 18 ms above the sum of 3012 leave room for small overruns but not for a fourth pause of
    // about a second.
    EXPECT_LT(elapsed(t0), 3030u);
}

TEST_F(PortNotice, FailedFirstAttemptThenSuccess) {
    FakeEndpoint client({{500, 0}, {200, 0}});
    MMain::NotifyNegotiatedPort(client.port(), 30358);
    EXPECT_EQ(client.requests.size(), 2u);
    EXPECT_EQ(lines(), QStringList{QString::fromUtf8("通知协商端口失败，服务端口") + QString::number(client.port()) +
                                   QString::fromUtf8("，返回Http错误:500")});
}

// The first answer needs 600 ms against a limit of 300, so that attempt is logged as failed and
// the notice is sent again.
TEST_F(PortNotice, LateAnswerCountsAsNoAnswer) {
    // The first answer comes after the limit; the second in time.
    FakeEndpoint client({{200, 600}, {200, 0}});
    MMain::NotifyNegotiatedPort(client.port(), 30358);
    EXPECT_EQ(client.requests.size(), 2u);
    EXPECT_EQ(lines(), QStringList{QString::fromUtf8("通知协商端口失败，服务端口") + QString::number(client.port()) +
                                   QString::fromUtf8("，返回错误:") +
                                   "The data necessary to complete this operation is not yet available."});
}

// The limit the service runs with: an answer within 2000 ms of the send
// is taken, one later than that is not (real time, as the request object's).
TEST_F(PortNotice, TheServicesOwnAnswerLimitIsTwoSeconds) {
    MMain::SetPortNoticeAnswerLimitForTests(0);  // the built program's value
    // Both delays keep 500 ms away from the limit, one on either side, so a slow machine does not
    // easily turn the result.
    FakeEndpoint client({{200, 2500}, {200, 1500}});
    MMain::NotifyNegotiatedPort(client.port(), 30358);
    EXPECT_EQ(client.requests.size(), 2u);
    EXPECT_EQ(lines(), QStringList{QString::fromUtf8("通知协商端口失败，服务端口") + QString::number(client.port()) +
                                   QString::fromUtf8("，返回错误:") +
                                   "The data necessary to complete this operation is not yet available."});
}

TEST_F(PortNotice, ClientThatDoesNotListen) {
    const int port = testnet::FreePort();
    const std::uint32_t t0 = loop.Tick();
    MMain::NotifyNegotiatedPort(port, 30358);
    const QStringList got = lines();
    ASSERT_EQ(got.size(), 3);
    const QString prefix = QString::fromUtf8("通知协商端口失败，服务端口") + QString::number(port) + QString::fromUtf8("，返回错误:");
    // The description depends on the system's error, so the test asks just for the fixed beginning
    // and for some text after it.
    for (const QString& l : got) {
        EXPECT_TRUE(l.startsWith(prefix)) << l.toStdString();
        EXPECT_GT(l.size(), prefix.size());  // with the error's description
    }
    EXPECT_GE(elapsed(t0), 3012u);
}

TEST_F(PortNotice, PortThatNoUrlCanHold) {
    MMain::NotifyNegotiatedPort(70000, 30358);
    // A port above 65535 fails before any HTTP answer, and the log line has its own wording with a
    // signed number: 0x80072EE5 read as 32 bits is -2147012891. The port is not part of this line.
    const QString line = QString::fromUtf8("通知协商端口失败，错误号:") + QString::number(static_cast<std::int32_t>(0x80072EE5u));
    EXPECT_EQ(lines(), (QStringList{line, line, line}));
}

}  // namespace
