/*
 * Speaks JSON in netstrings over a loopback TCP socket, reading only while a caller waits. Command
 * and WaitEvent both go through waitFor, which has pump read and sort messages until their
 * condition holds. Messages stay in their lists, so an event that arrives while a command waits
 * for its response is still found later. Connect has to succeed first.
 */
#include "tests/e2e/baresip_ctl.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QStringList>
#include <QThread>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/loopback.h"

namespace e2e {

BaresipCtl::~BaresipCtl() {
    if (fd_ >= 0) ::close(fd_);
}

bool BaresipCtl::Connect(int port, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        fd_ = testnet::ConnectLoopback(port);
        if (fd_ >= 0) return true;
        QThread::msleep(20);
    }
    return false;
}

// True means that bytes arrived, not that a whole message did.
bool BaresipCtl::pump(int timeoutMs) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char b[8192];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<int>(n));
    // Netstrings: <length>:<bytes>,
    for (;;) {
        int colon = buf_.indexOf(':');
        if (colon <= 0) break;
        bool ok = false;
        int len = buf_.left(colon).toInt(&ok);
        // Without a usable length the next frame can't be located, so all buffered bytes are
        // dropped.
        if (!ok || len < 0) {
            buf_.clear();
            break;
        }
        // For "5:hello," colon is 1 and len is 5, so the frame takes 1 + 1 + 5 + 1 = 8 bytes; with
        // fewer, it stays buffered for the next read.
        if (buf_.size() < colon + 1 + len + 1) break;
        QJsonObject o = QJsonDocument::fromJson(buf_.mid(colon + 1, len)).object();
        buf_.remove(0, colon + 1 + len + 1);
        if (o.value("event").toBool())
            events_ << o;
        else if (o.value("response").toBool())
            responses_ << o;
    }
    return true;
}

bool BaresipCtl::waitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    for (;;) {
        // Tested before the time limit, so messages already stored count at once, as do those from
        // the last read.
        if (done()) return true;
        int left = timeoutMs - static_cast<int>(t.elapsed());
        if (left <= 0) return false;
        if (!pump(left) && fd_ < 0) return false;
    }
}

bool BaresipCtl::Command(const QString& command, const QString& params, int timeoutMs) {
    // A new token for each command keeps a late response to a timed-out one from matching.
    const QString token = QString::number(++token_);
    QJsonObject o{{"command", command}, {"token", token}};
    if (!params.isEmpty()) o.insert("params", params);
    const QByteArray json = QJsonDocument(o).toJson(QJsonDocument::Compact);
    const QByteArray wire = QByteArray::number(json.size()) + ":" + json + ",";
    if (fd_ < 0 || ::send(fd_, wire.constData(), static_cast<size_t>(wire.size()), MSG_NOSIGNAL) != wire.size())
        return false;
    bool ok = false;
    last_ = command + ": no response";
    waitFor(
        [&] {
            for (const QJsonObject& r : responses_)
                if (r.value("token").toString() == token) {
                    ok = r.value("ok").toBool();
                    last_ = command + ": " + QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
                    return true;
                }
            return false;
        },
        timeoutMs);
    return ok;
}

// Events are not removed, so indexes stay valid: with the type at 0 and 3, a `from` of 1 gives 3.
int BaresipCtl::WaitEvent(const QString& type, int timeoutMs, int from) {
    int found = -1;
    waitFor(
        [&] {
            for (int i = from; i < events_.size(); ++i)
                if (events_[i].value("type").toString() == type) {
                    found = i;
                    return true;
                }
            return false;
        },
        timeoutMs);
    return found;
}

QString BaresipCtl::Seen() const {
    QStringList types;
    for (const QJsonObject& e : events_) types << e.value("type").toString() + "(" + e.value("param").toString() + ")";
    return types.join(' ') + "; last response " + last_;
}

}  // namespace e2e
