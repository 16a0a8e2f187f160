/*
 * Sends a small form POST to a port on the loopback address and repeats it, up to a fixed number
 * of attempts, until an answer has status 200. Each attempt builds the body through UrlEncode,
 * posts it, then polls the reply while events are still served, so the caller waits but the event
 * loop does not stand still. Failures go only to the trace; the caller gets no result. The wait
 * limit is a file-wide variable that the test setter changes and the polling loop reads.
 */
#include "service/host/port_notice.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QUrl>
#include <memory>

#include "platform/core/qt_loop.h"
#include "platform/core/winmsg.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"

namespace MMain {
namespace {

// How long the answer is waited for after the send.
constexpr int kAnswerLimitMs = 2000;
int g_answerLimitMs = kAnswerLimitMs;

// The request object's error number for a URL it cannot open (0x80072EE5).
constexpr std::int32_t kErrInvalidUrl = static_cast<std::int32_t>(0x80072EE5u);

// The text of the request object when the status is read before the answer came.
const char* const kNotYetAvailable = "The data necessary to complete this operation is not yet available.";

// The lead byte carries the highest bits and each following byte six more: U+00E9 becomes
// "%C3%A9", U+4E2D "%E4%B8%AD" and U+1F600 "%F0%9F%98%80". UrlEncode passes only codes from 128
// up, so there is no one-byte case.
void AppendEscaped(QString& out, std::uint32_t code) {
    unsigned char bytes[4];
    int n;
    if (code < 0x800) {
        bytes[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
        bytes[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        n = 2;
    } else if (code < 0x10000) {
        bytes[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
        bytes[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        n = 3;
    } else {
        bytes[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
        bytes[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        bytes[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        n = 4;
    }
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < n; ++i) {
        out += '%';
        out += QChar(hex[bytes[i] >> 4]);
        out += QChar(hex[bytes[i] & 0xF]);
    }
}

}  // namespace

// Zero or a negative value restores the default, so the limit stays positive for the unsigned cast
// in the polling loop.
void SetPortNoticeAnswerLimitForTests(int ms) { g_answerLimitMs = ms > 0 ? ms : kAnswerLimitMs; }

QString UrlEncode(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // ASCII is copied as it is, including & and =, so the separators of a whole form body
        // survive.
        if (c < 128) {
            out += QChar(c);
        } else if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            // Outside the Basic Multilingual Plane: the character's four bytes.
            AppendEscaped(out, QChar::surrogateToUcs4(c, text[i + 1].unicode()));
            // The low surrogate was consumed with the high one and must not be encoded a second
            // time.
            ++i;
        } else {
            AppendEscaped(out, c);
        }
    }
    return out;
}

void NotifyNegotiatedPort(std::int64_t clientPort, std::int64_t servicePort) {
    // One request object for all attempts; the client is on this machine, so
    // never through a proxy.
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    const QString url = QStringLiteral("http://127.0.0.1:") + QString::number(clientPort);
    for (int i = 1; i <= 3; ++i) {
        // UrlEncode returns nothing but ASCII, so toLatin1 loses no character and body.size() is
        // the exact byte count for the length header.
        const QByteArray body =
            UrlEncode(QStringLiteral("act=vostrel&data=127.0.0.1:") + QString::number(servicePort)).toLatin1();
        QNetworkRequest request{QUrl(url)};
        request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
        request.setRawHeader("CONTENT-TYPE", "application/x-www-form-urlencoded");
        // A port outside the URL range, such as 70000, makes the URL invalid. Nothing is posted
        // then, but the attempt still counts and is followed by the pause.
        std::unique_ptr<QNetworkReply> reply(QUrl(url).isValid() ? manager.post(request, body) : nullptr);
        if (!reply) {
            modTrace::Trace(QString::fromUtf8("通知协商端口失败，错误号:") + QString::number(kErrInvalidUrl));
        } else {
            // Until the answer is complete or the limit has passed since the send,
            // serving window messages and yielding between checks.
            const std::uint32_t sent = plat::MonotonicMs();
            // Handlers of other events can run inside this loop, so the caller must be ready for
            // re-entry.
            while (!reply->isFinished() && plat::MonotonicMs() - sent < static_cast<std::uint32_t>(g_answerLimitMs)) {
                plat::DoEvents();
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                QThread::yieldCurrentThread();
            }
            const QVariant status =
                reply->isFinished() ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
            if (status.isValid() && status.toInt() == 200) return;
            // No status means that the connection failed or the limit passed; isFinished tells the
            // two apart.
            if (!status.isValid()) {
                const QString description =
                    reply->isFinished() ? reply->errorString() : QString::fromLatin1(kNotYetAvailable);
                modTrace::Trace(QString::fromUtf8("通知协商端口失败，服务端口") + QString::number(clientPort) +
                                QString::fromUtf8("，返回错误:") + description);
            } else {
                modTrace::Trace(QString::fromUtf8("通知协商端口失败，服务端口") + QString::number(clientPort) +
                                QString::fromUtf8("，返回Http错误:") + QString::number(status.toInt()));
            }
            // Only after the trace: abort finishes the reply, which would change the description
            // chosen above.
            if (!reply->isFinished()) reply->abort();
        }
        reply.reset();
        // The pause follows the last attempt too. With the default limit, a client that never
        // answers holds the call for about 9 seconds: 3 x 2000 ms plus 3012 ms.
        WaitMs(1000 + 2 * i);
    }
}

}  // namespace MMain
