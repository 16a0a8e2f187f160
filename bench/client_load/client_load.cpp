// Load on the service's client port: 20 clients, each sending heartbeats and
// requests at 50 per second, framed; every reply must come back, in order.
// The same load against a minimal epoll echo server gives the floor of
// loopback round trips on this machine.
//
//   client_load [seconds=30] [clients=20] [rate=50]
#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/e2e/service_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    std::vector<double> rttMs;
    long lost = 0;
    long misordered = 0;
};

QByteArray frame(const QByteArray& payload) {
    std::int32_t count = static_cast<std::int32_t>(payload.size() - 1);
    QByteArray head(4, '\0');
    for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((count >> (8 * i)) & 0xFF);
    return head + payload;
}

// One client: sends at `rate` per second for `seconds`, matches replies in
// order. `echo` expects its own payloads back instead of service replies.
void runClient(int port, int index, int seconds, int rate, bool echo, Result& out) {
    e2e::Client c;
    if (!c.Connect(port)) {
        out.lost += static_cast<long>(seconds) * rate;
        return;
    }
    if (!echo) {
        // A real client shakes hands first (this also ends the transport tracing).
        c.Send(R"({"t":0,"b":{"user":"load"}})");
        c.Next(5000);
    }
    std::deque<std::pair<QByteArray, Clock::time_point>> pending;
    const auto period = std::chrono::microseconds(1000000 / rate);
    auto next = Clock::now();
    const auto end = next + std::chrono::seconds(seconds);
    long n = 0;
    auto take = [&](int waitMs) {
        QByteArray got = c.Next(waitMs);
        if (got.isEmpty()) return false;
        auto now = Clock::now();
        if (!pending.empty() && pending.front().first == got) {
            out.rttMs.push_back(std::chrono::duration<double, std::milli>(now - pending.front().second).count());
            pending.pop_front();
        } else {
            ++out.misordered;
            auto it = std::find_if(pending.begin(), pending.end(), [&](auto& p) { return p.first == got; });
            if (it != pending.end()) pending.erase(it);
        }
        return true;
    };
    while (Clock::now() < end) {
        QByteArray line = (n % 2 == 0) ? QByteArray(R"({"t":3})")
                                        : QByteArray(R"({"t":4,"r":"ping","i":)") + QByteArray::number(index * 1000000 + n) + "}";
        QByteArray payload = line + "\r\n";
        QByteArray reply = echo ? payload
                         : (n % 2 == 0) ? QByteArray(R"({"type":3})")
                                        : QByteArray(R"({"type":4,"id":)") + QByteArray::number(index * 1000000 + n) +
                                              R"(, "code":200, "body":{}})";
        pending.emplace_back(reply, Clock::now());
        c.SendRaw(frame(payload));
        ++n;
        next += period;
        while (Clock::now() < next) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count());
            if (!take(std::max(left, 0))) break;
        }
    }
    auto drainEnd = Clock::now() + std::chrono::seconds(5);
    while (!pending.empty() && Clock::now() < drainEnd) take(200);
    out.lost += static_cast<long>(pending.size());
}

Result runLoad(int port, int clients, int seconds, int rate, bool echo) {
    std::vector<Result> results(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(runClient, port, i + 1, seconds, rate, echo, std::ref(results[static_cast<size_t>(i)]));
    for (auto& t : threads) t.join();
    Result all;
    for (auto& r : results) {
        all.rttMs.insert(all.rttMs.end(), r.rttMs.begin(), r.rttMs.end());
        all.lost += r.lost;
        all.misordered += r.misordered;
    }
    std::sort(all.rttMs.begin(), all.rttMs.end());
    return all;
}

double percentile(const std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A minimal epoll server that sends every framed packet straight back.
class EchoServer {
public:
    explicit EchoServer(int port) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 64);
        thread_ = std::thread([this] { loop(); });
    }
    ~EchoServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }

private:
    void loop() {
        int ep = epoll_create1(0);
        epoll_event ev{EPOLLIN, {}};
        ev.data.fd = listen_;
        epoll_ctl(ep, EPOLL_CTL_ADD, listen_, &ev);
        epoll_event events[64];
        char buf[65536];
        while (!stop_) {
            int n = epoll_wait(ep, events, 64, 100);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == listen_) {
                    int c;
                    while ((c = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                        epoll_event ce{EPOLLIN, {}};
                        ce.data.fd = c;
                        epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
                    }
                    continue;
                }
                ssize_t r = ::recv(fd, buf, sizeof buf, 0);
                if (r <= 0) {
                    ::close(fd);
                    continue;
                }
                (void)::send(fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL);
            }
        }
        ::close(ep);
    }
    int listen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

long rssKb(qint64 pid) {
    QFile f(QString("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    int clients = argc > 2 ? std::atoi(argv[2]) : 20;
    int rate = argc > 3 ? std::atoi(argv[3]) : 50;

    int port = e2e::FreePort();
    e2e::Service service;
    if (!service.Start({"--l=" + QString::number(port), "--logsip=0"}, port)) {
        std::fprintf(stderr, "client_load: the service did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));  // past the start-up wait
    qint64 pid = service.Process().processId();
    long rssStart = rssKb(pid);
    Result svc = runLoad(port, clients, seconds, rate, false);
    long rssEnd = rssKb(pid);
    service.Stop();

    int echoPort = e2e::FreePort();
    Result echo;
    {
        EchoServer server(echoPort);
        echo = runLoad(echoPort, clients, seconds, rate, true);
    }

    double p50 = percentile(svc.rttMs, 0.50), p99 = percentile(svc.rttMs, 0.99);
    double e50 = percentile(echo.rttMs, 0.50), e99 = percentile(echo.rttMs, 0.99);
    std::printf("service: %zu replies, lost %ld, misordered %ld, p50 %.3f ms, p99 %.3f ms\n", svc.rttMs.size(), svc.lost,
                svc.misordered, p50, p99);
    std::printf("service resident memory: start %ld kB, end %ld kB\n", rssStart, rssEnd);
    std::printf("echo:    %zu replies, lost %ld, misordered %ld, p50 %.3f ms, p99 %.3f ms\n", echo.rttMs.size(),
                echo.lost, echo.misordered, e50, e99);
    std::printf("ratios to echo: p50 %.2fx, p99 %.2fx\n", e50 > 0 ? p50 / e50 : 0.0, e99 > 0 ? p99 / e99 : 0.0);
    return svc.lost == 0 && svc.misordered == 0 ? 0 : 1;
}
