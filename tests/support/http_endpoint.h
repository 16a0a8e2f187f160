// A fake HTTP endpoint for tests, on a free loopback port, served by Qt's
// event loop: it records every request (head and body, by Content-Length)
// and answers each as the test says.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

class FakeHttpEndpoint {
public:
    struct Request {
        QByteArray head, body;
    };
    // The answer to a request: `bytes` sent after `delayMs` (real
    // milliseconds), then the connection closed; nothing at all when `silent`.
    struct Reply {
        QByteArray bytes;
        int delayMs = 0;
        bool silent = false;
    };
    // `reply` is asked with the number of the request (1 for the first).
    explicit FakeHttpEndpoint(std::function<Reply(std::size_t n)> reply) : reply_(std::move(reply)) {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                auto buf = std::make_shared<QByteArray>();
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buf] {
                    buf->append(s->readAll());
                    const qsizetype end = buf->indexOf("\r\n\r\n");
                    if (end < 0) return;
                    const QByteArray head = buf->left(end);
                    qsizetype len = 0;
                    for (const QByteArray& line : head.split('\n'))
                        if (line.toLower().startsWith("content-length:")) len = line.mid(15).trimmed().toInt();
                    if (buf->size() < end + 4 + len) return;
                    requests.push_back({head, buf->mid(end + 4, len)});
                    buf->clear();
                    const Reply r = reply_(requests.size());
                    if (r.silent) return;
                    auto send = [s, bytes = r.bytes] {
                        s->write(bytes);
                        s->disconnectFromHost();
                    };
                    if (r.delayMs > 0) QTimer::singleShot(r.delayMs, s, send);
                    else send();
                });
            }
        });
    }
    std::uint16_t port() const { return server_.serverPort(); }
    std::vector<Request> requests;

private:
    QTcpServer server_;
    std::function<Reply(std::size_t)> reply_;
};
