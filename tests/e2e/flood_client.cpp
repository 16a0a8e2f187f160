/*
 * Floods a service from two threads over one connection: one writes numbered requests without
 * waiting for answers, the other compares each answer with the one expected for its number.
 * Request and Answer must therefore agree on which numbers are pings. Destruction stops both
 * threads early.
 */
#include "tests/e2e/flood_client.h"

#include <sys/socket.h>

#include <algorithm>

namespace e2e {

Flood::Flood(int port, int count, bool reads) : count_(count) {
    connected_ = client_.Connect(port);
    if (!connected_) return;
    clock_.start();
    writer_ = std::thread([this] {
        // The requests go in batches of 1000, 999 heartbeats and a ping; the
        // heartbeats are framed once, so that the flood costs its clients
        // little beside the service (a loopback connection takes megabytes
        // before a send blocks).
        static const QByteArray kBeats = [] {
            QByteArray b;
            for (int k = 0; k < 999; ++k) b += Framed(Request(k));
            return b;
        }();
        for (int k = 0; k < count_ && !stop_;) {
            QByteArray some;
            const int end = std::min(count_, k + 1000);
            // The prepared batch fits only a full thousand: a count of 2500 uses it twice, then
            // frames the last 500 singly.
            if (k % 1000 == 0 && end == k + 1000) {
                some = kBeats + Framed(Request(k + 999));
                k = end;
            } else {
                for (; k < end; ++k) some += Framed(Request(k));
            }
            if (!SendAll(some)) return;
        }
    });
    if (!reads) return;
    reader_ = std::thread([this] {
        while (answered_ < count_ && !stop_) {
            const QByteArray got = client_.Next(30000);
            if (got.isEmpty()) return;
            // A mismatch is only noted and still counts as answered.
            if (got != Answer(answered_)) wrong_ = true;
            lastAnswerMs_ = clock_.elapsed();
            ++answered_;
        }
    });
}

Flood::~Flood() {
    stop_ = true;
    // Setting the flag does not wake a thread blocked on the socket; the shutdown does, so the
    // joins end promptly.
    if (client_.Fd() >= 0) ::shutdown(client_.Fd(), SHUT_RDWR);
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
}

QByteArray Flood::Request(int k) {
    // Numbers 999, 1999 and so on carry an id, which reveals lost or reordered answers among
    // identical heartbeats.
    return k % 1000 == 999 ? R"({"t":4,"r":"ping","i":)" + QByteArray::number(k) + "}" : QByteArray(R"({"t":3})");
}

QByteArray Flood::Answer(int k) {
    return k % 1000 == 999 ? R"({"type":4,"id":)" + QByteArray::number(k) + R"(, "code":200, "body":{}})"
                           : QByteArray(R"({"type":3})");
}

bool Flood::SendAll(const QByteArray& bytes) {
    for (qsizetype off = 0; off < bytes.size();) {
        // A send may take only part; MSG_NOSIGNAL makes a closed connection an error, not a fatal
        // SIGPIPE.
        ssize_t n = ::send(client_.Fd(), bytes.constData() + off, static_cast<size_t>(bytes.size() - off), MSG_NOSIGNAL);
        if (n <= 0) {
            refused_ = true;
            return false;
        }
        off += n;
    }
    return true;
}

}  // namespace e2e
