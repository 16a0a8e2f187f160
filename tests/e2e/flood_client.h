// A client that floods the service: it pipelines requests as fast as the
// connection takes them, in writes of a thousand, and reads the answers
// meanwhile (unless told not to read at all). The requests are heartbeats
// with a numbered request every thousandth, so that each answer must be the
// exact one of its request, in order.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <atomic>
#include <thread>

#include "tests/e2e/service_harness.h"

namespace e2e {

class Flood {
public:
    Flood(int port, int count, bool reads = true);
    ~Flood();
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    bool Connected() const { return connected_; }
    bool Done() const { return answered_ == count_; }
    int Answered() const { return answered_; }
    // An answer that was not its request's.
    bool Wrong() const { return wrong_; }
    // When its last answer came, from its start.
    qint64 LastAnswerMs() const { return lastAnswerMs_; }
    // Whether a write failed: the service closed the connection.
    bool Refused() const { return refused_; }
    Client& client() { return client_; }

    // The k-th request and its answer.
    static QByteArray Request(int k);
    static QByteArray Answer(int k);

private:
    bool SendAll(const QByteArray& bytes);
    Client client_;
    int count_;
    bool connected_ = false;
    QElapsedTimer clock_;
    std::atomic<int> answered_{0};
    std::atomic<bool> wrong_{false}, stop_{false}, refused_{false};
    std::atomic<qint64> lastAnswerMs_{0};
    std::thread writer_, reader_;
};

}  // namespace e2e
