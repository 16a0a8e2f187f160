// The control port of a baresip instance (its ctrl_tcp module): commands as
// netstrings of JSON, answered by a response with the same token, and the
// instance's events (call incoming, established, closed, DTMF ...) as they
// come.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>

namespace e2e {

class BaresipCtl {
public:
    ~BaresipCtl();
    // Connects to 127.0.0.1:port, retrying until `timeoutMs`.
    bool Connect(int port, int timeoutMs = 10000);
    // Runs one command ("dial", "accept", "hangup", ...) and waits for its
    // response; false when none came or it was not ok.
    bool Command(const QString& command, const QString& params = {}, int timeoutMs = 5000);
    // Waits for an event of `type` (e.g. "CALL_ESTABLISHED") among those
    // from index `from` on; its index, or -1 at the limit.
    int WaitEvent(const QString& type, int timeoutMs = 8000, int from = 0);
    // Every event received so far, in order.
    const QList<QJsonObject>& Events() const { return events_; }
    // The types of the events so far and the last response, for failure
    // messages.
    QString Seen() const;

private:
    bool pump(int timeoutMs);
    bool waitFor(const std::function<bool()>& done, int timeoutMs);
    int fd_ = -1;
    QByteArray buf_;
    QList<QJsonObject> events_, responses_;
    int token_ = 0;
    QString last_;
};

}  // namespace e2e
