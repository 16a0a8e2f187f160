// Load on the service's client port: 20 clients, each sending heartbeats and
// requests at 50 per second, framed; every reply must come back, in order.
// The same load against a minimal epoll echo server at idle priority (nice
// 19, the priority the service gives itself at start) gives the floor of
// loopback round trips on this machine.
// The service's CPU time per reply is the figure that the machine's load
// moves least.
//
// The service and the echo server (at nice 19) take turns in three rounds
// of the same clients, schedule and framing. A single-client round follows:
// one client at the same rate against the service and against baresip's
// control port (its ctrl_tcp module, netstring-framed JSON commands, the
// cheap "reginfo" as its heartbeat), started headless at nice 19 with a
// configuration of its own in a temporary folder, the two taking turns
// twice; when baresip cannot be started the round says so and its figures
// are n/a. A churn round follows: the
// same steady clients beside 10 clients that connect, send one heartbeat,
// take its answer and close, as fast as they can; then the same beside 200
// clients that connect, log in ({"t":2}: its two answers), and close. A
// flood round ends it: the
// same steady clients beside 3 clients that each pipeline 100,000 requests
// as fast as they can write and read the answers. The run ends with
//   SUMMARY client_load p50_ratio=R1 p99_ratio=R2 lost=N cpu_us_per_reply=C rss_kb_growth=G
//           single_p50_ms=S1 baresip_p50_ms=B1 single_p50_ratio=SR
//           churn_conn_per_s=S churn_lost=L churn_p50_ms=P1 churn_p99_ms=P2 churn_fd_growth=F churn_rss_kb_growth=M
//           login_conn_per_s=LS login_lost=LL login_p50_ms=LP1 login_p99_ms=LP2
//           flood_lost=FL flood_last_ms=T1/T2/T3 flood_p99_ms=P3 flood_rss_kb_growth=FM longest_wait=W
// (one line; a figure whose readings are missing is n/a, and the exit status
// 1). Goals on a quiet machine: p50_ratio <= 1.5, p99_ratio <= 3,
// lost 0 over 60 s, resident memory flat; single_p50_ratio (the service's
// single client over baresip's) <= 1; lost 0 on a busy machine. In the
// churn round: lost 0, the descriptors back where they were (growth 0),
// resident memory flat; the steady clients' p50 and p99 are those of the
// churn round alone; beside the logins their p99 under 10 ms. In the
// flood round: lost 0, the three flooding clients' times to their last
// answer close together, the steady clients' p99 about
// a receive pass (100 ms) at most, resident memory flat; longest_wait is
// the longest the service's waiting list of socket events ever was (from
// the line it traces at its end), a small multiple of the sockets open.
//
//   client_load [seconds=60] [clients=20] [rate=50]
//
// System calls per request, steady state (perf stat): 22 with the pumping
// waits sleeping 1 ms at a time and every post waking the loop; 13 with waits
// that block until something happens and posts on the loop's own thread that
// need no wake-up; 6 to 7 once a pump right after a full pass over Qt's
// sources made no pass of its own, a re-selection looked at its socket and
// the set in one call, and what a message posts (the reply's write-ready) ran
// before the loop turned again; 3.6 with 20 clients (the echo server: 3) once
// a re-selection of a connection whose own recv and send calls tell its
// readiness did not look at the socket, measured without the debug lines.
// On the default start (perf trace -s, 20 clients): 7.4 per reply, of which
// 2 are the request's two debug lines ("Enter/Leave ProcessMessage"), each
// one write of its own as it is traced (a traced line is in the file even if
// the process is killed right after); about 1.2 epoll_ctl and 1.6 epoll_wait
// come from the re-selection of the socket that queuing a reply makes inside
// its own receive pass, and from the pass's looks at the set.
//
// Where a request's time goes (20 clients, perf's system-call trace, p50):
// from the client's send to the service's wake 45 us (the echo server 35),
// from the wake to the reply's send 28 us (the echo 7), of which 10 us from
// the receive to the send; after the send the service runs 19 us more
// before it waits again (the other write-ready reports of the socket rules,
// the send's progress events, the loop's turn).
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/summary.h"
#include "tests/e2e/flood_client.h"
#include "tests/e2e/service_harness.h"
#include "tests/support/loopback.h"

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

// A minimal epoll server that sends whatever it receives straight back. It
// runs as a process of its own, as the service does, so that the floor pays
// the same switches between the clients' process and the server's.
class EchoServer {
public:
    EchoServer(int port, bool idle) : port_(port) {
        listen_ = testnet::ListenLoopback(port, 64);
        ::fcntl(listen_, F_SETFL, O_NONBLOCK);
        int stop[2];
        if (::pipe2(stop, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // The child makes only system calls: the parent has threads.
            ::close(stop[1]);
            if (idle) ::setpriority(PRIO_PROCESS, 0, 19);
            loop(stop[0]);
            ::_exit(0);
        }
        ::close(stop[0]);
        stop_ = stop[1];
    }
    int Port() const { return port_; }
    // The CPU time the server used (valid once it stopped).
    double CpuMs() const { return cpuMs_; }
    void Stop() {
        if (pid_ <= 0) return;
        ::close(stop_);  // its end of the pipe reads the end: the server returns
        rusage use{};
        int status = 0;
        if (::wait4(pid_, &status, 0, &use) == pid_)
            cpuMs_ = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000.0 +
                     static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1000.0;
        pid_ = -1;
    }
    ~EchoServer() {
        Stop();
        ::close(listen_);
    }

private:
    void loop(int stop) {
        int ep = epoll_create1(0);
        epoll_event ev{EPOLLIN, {}};
        ev.data.fd = listen_;
        epoll_ctl(ep, EPOLL_CTL_ADD, listen_, &ev);
        ev.data.fd = stop;
        epoll_ctl(ep, EPOLL_CTL_ADD, stop, &ev);
        epoll_event events[64];
        static char buf[65536];
        for (;;) {
            int n = epoll_wait(ep, events, 64, -1);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == stop) return;
                if (fd == listen_) {
                    int c;
                    while ((c = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                        int one = 1;  // as the service's sockets: no waiting for acknowledgements
                        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
    }
    int listen_;
    int port_;
    pid_t pid_ = -1;
    int stop_ = -1;
    double cpuMs_ = 0;
};

// CPU time (user and system) the process used so far, in milliseconds.
double cpuMs(qint64 pid) {
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    QByteArray stat = f.readAll();
    // the fields after the program name in parentheses; utime and stime are 14 and 15
    QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return -1;
    double ticks = fields[11].toDouble() + fields[12].toDouble();
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The process's open descriptors; -1 when they cannot be listed (a live
// process has some).
int openDescriptors(qint64 pid) {
    const int n = static_cast<int>(
        QDir(QString("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
    return n > 0 ? n : -1;
}

// One churning client: a connection per heartbeat, closed once it is
// answered, until `stop`. A heartbeat without its answer within 3 s is lost.
struct Churned {
    long served = 0;
    long lost = 0;
};

void runChurner(int port, const std::atomic<bool>& stop, Churned& out) {
    while (!stop) {
        e2e::Client c;
        if (!c.Connect(port)) {
            ++out.lost;
            continue;
        }
        c.Send(R"({"t":3})");
        if (c.Next(3000) == QByteArray(R"({"type":3})")) ++out.served;
        else ++out.lost;
    }
}

// A churning client that logs in: a connection per login ({"t":2}, answered
// with the heartbeat's answer and the service's version), closed once both
// came. A login without both answers within 3 s is lost.
void runLoginChurner(int port, const std::atomic<bool>& stop, Churned& out) {
    while (!stop) {
        e2e::Client c;
        if (!c.Connect(port)) {
            ++out.lost;
            continue;
        }
        c.Send(R"({"t":2})");
        const bool acked = c.Next(3000) == QByteArray(R"({"type":3})");
        if (acked && c.Next(3000).startsWith(R"({"type":4,"route":"onMessage")")) ++out.served;
        else ++out.lost;
    }
}

// baresip started headless on its control port (ctrl_tcp), at nice 19, with
// a configuration of its own in a temporary folder: no account, no sound
// device (files stand for them), SIP over UDP only.
class BaresipControl {
public:
    // False, with the reason in Why(), when it could not be started.
    bool Start() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (tryStart()) return true;
            stop();
        }
        return false;
    }
    int Port() const { return port_; }
    qint64 Pid() const { return proc_.processId(); }
    const QString& Why() const { return why_; }
    ~BaresipControl() { stop(); }

private:
    bool tryStart() {
        if (!dir_.isValid()) return fail("no temporary folder");
        port_ = e2e::FreePort();
        const int sip = e2e::FreePort();
        if (port_ == 0 || sip == 0) return fail("no free port");
        QFile cfg(dir_.filePath("config"));
        if (!cfg.open(QIODevice::WriteOnly | QIODevice::Truncate)) return fail("the config cannot be written");
        cfg.write("sip_listen 127.0.0.1:" + QByteArray::number(sip) + "\n");
        cfg.write("sip_transports udp\nnet_interface 127.0.0.1\n");
        cfg.write("module_path /usr/lib/baresip/modules\n");
        cfg.write("module aufile.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n");
        cfg.write("audio_player aufile,/dev/null\naudio_source aufile,/dev/null\naudio_alert aufile,/dev/null\n");
        cfg.write("ctrl_tcp_listen 127.0.0.1:" + QByteArray::number(port_) + "\n");
        cfg.close();
        for (const char* name : {"accounts", "contacts"}) {
            QFile f(dir_.filePath(name));
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return fail("its files cannot be written");
        }
        proc_.setProcessChannelMode(QProcess::MergedChannels);
        proc_.setChildProcessModifier([] { ::setpriority(PRIO_PROCESS, 0, 19); });
        proc_.start("baresip", {"-f", dir_.path()});
        if (!proc_.waitForStarted(5000)) return fail("baresip did not start: " + proc_.errorString());
        QByteArray out;
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (!out.contains("baresip is ready.") && Clock::now() < end && proc_.state() == QProcess::Running) {
            proc_.waitForReadyRead(200);
            out += proc_.readAll();
        }
        if (!out.contains("baresip is ready.")) return fail("baresip did not get ready: " + QString::fromUtf8(out.right(400)));
        if (out.contains("ctrl_tcp") && out.contains("Address already in use")) return fail("its control port was taken");
        return true;
    }
    bool fail(const QString& why) {
        why_ = why;
        return false;
    }
    void stop() {
        if (proc_.state() == QProcess::NotRunning) return;
        proc_.terminate();
        if (!proc_.waitForFinished(3000)) {
            proc_.kill();
            proc_.waitForFinished(3000);
        }
    }
    QTemporaryDir dir_;
    QProcess proc_;
    int port_ = 0;
    QString why_;
};

// One client of baresip's control port at `rate` per second for `seconds`:
// each command a netstring of JSON, answered by one with its token.
void runBaresipClient(int port, int seconds, int rate, Result& out) {
    const int fd = testnet::ConnectLoopback(port);
    if (fd < 0) {
        out.lost += static_cast<long>(seconds) * rate;
        return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    QByteArray buf;
    // The next netstring's payload; empty after `waitMs` without one.
    auto next = [&](int waitMs) -> QByteArray {
        const auto end = Clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            const qsizetype colon = buf.indexOf(':');
            if (colon > 0) {
                const qsizetype n = buf.left(colon).toLongLong();
                if (buf.size() >= colon + 1 + n + 1) {
                    QByteArray payload = buf.mid(colon + 1, n);
                    buf.remove(0, colon + 1 + n + 1);
                    return payload;
                }
            }
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            pollfd p{fd, POLLIN, 0};
            if (left < 0 || ::poll(&p, 1, left) <= 0) return {};
            char chunk[4096];
            const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
            if (r <= 0) return {};
            buf.append(chunk, static_cast<qsizetype>(r));
        }
    };
    const auto period = std::chrono::microseconds(1000000 / rate);
    auto due = Clock::now();
    const auto end = due + std::chrono::seconds(seconds);
    for (long n = 0; Clock::now() < end; ++n) {
        const QByteArray token = QByteArray::number(n);
        const QByteArray cmd = R"({"command":"reginfo","token":")" + token + R"("})";
        const QByteArray packet = QByteArray::number(cmd.size()) + ':' + cmd + ',';
        const auto sent = Clock::now();
        if (::send(fd, packet.constData(), static_cast<size_t>(packet.size()), MSG_NOSIGNAL) != packet.size()) {
            ++out.lost;
            break;
        }
        // Events are not asked for; anything but the response is skipped.
        QByteArray got;
        do got = next(5000);
        while (!got.isEmpty() && !got.contains(R"("token":")" + token + '"'));
        if (got.isEmpty()) ++out.lost;
        else out.rttMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        due += period;
        std::this_thread::sleep_until(due);
    }
    ::close(fd);
}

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
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    int clients = argc > 2 ? std::atoi(argv[2]) : 20;
    int rate = argc > 3 ? std::atoi(argv[3]) : 50;
    // The two servers take turns in rounds, so that a change in the machine's
    // load falls on both alike.
    const int rounds = seconds >= 6 ? 3 : 1;
    const int slice = std::max(1, seconds / rounds);

    int port = e2e::FreePort();
    e2e::Service service;
    // As a user starts it: SIP logging on, and with it the debug lines of every
    // request in the daily log.
    if (!service.Start({"--l=" + QString::number(port)}, port)) {
        std::fprintf(stderr, "client_load: the service did not start\n");
        return 1;
    }
    // The load starts at once: the start-up's own pumping wait is part of it.
    qint64 pid = service.Process().processId();
    long rssStart = rssKb(pid);
    double cpuUsed = 0, echoCpu = 0;
    bool cpuRead = true;  // every reading of the service's CPU time was there
    Result svc, echo;
    auto add = [](Result& all, Result r) {
        all.rttMs.insert(all.rttMs.end(), r.rttMs.begin(), r.rttMs.end());
        all.lost += r.lost;
        all.misordered += r.misordered;
    };
    for (int round = 0; round < rounds; ++round) {
        double cpuStart = cpuMs(pid);
        Result svcRound = runLoad(port, clients, slice, rate, false);
        const double cpuEnd = cpuMs(pid);
        cpuRead = cpuRead && cpuStart >= 0 && cpuEnd >= 0;
        cpuUsed += cpuEnd - cpuStart;
        // The floor: an epoll echo server at the service's idle priority.
        EchoServer server(e2e::FreePort(), true);
        Result echoRound = runLoad(server.Port(), clients, slice, rate, true);
        server.Stop();
        echoCpu += server.CpuMs();
        // Each round on its own: the first one holds the service's start-up.
        std::printf("round %d%s: service p50 %.3f ms, p99 %.3f ms; echo p50 %.3f ms, p99 %.3f ms\n", round + 1,
                    round == 0 ? " (with the start-up)" : "", percentile(svcRound.rttMs, 0.50),
                    percentile(svcRound.rttMs, 0.99), percentile(echoRound.rttMs, 0.50),
                    percentile(echoRound.rttMs, 0.99));
        add(svc, std::move(svcRound));
        add(echo, std::move(echoRound));
    }
    long rssEnd = rssKb(pid);

    // The single client: the service and baresip's control port take turns.
    Result single, bare;
    BaresipControl baresip;
    const bool baresipUp = baresip.Start();
    if (!baresipUp)
        std::printf("single client: baresip could not be started (%s); its figures are n/a\n",
                    baresip.Why().toLocal8Bit().constData());
    const int singleSlice = std::max(1, slice / 2);
    for (int turn = 0; turn < 2; ++turn) {
        add(single, runLoad(port, 1, singleSlice, rate, false));
        if (!baresipUp) continue;
        Result r;
        runBaresipClient(baresip.Port(), singleSlice, rate, r);
        add(bare, std::move(r));
    }
    std::sort(single.rttMs.begin(), single.rttMs.end());
    std::sort(bare.rttMs.begin(), bare.rttMs.end());
    std::printf("single client: service %zu replies, lost %ld, p50 %.3f ms, p99 %.3f ms; baresip %zu replies, "
                "lost %ld, p50 %.3f ms, p99 %.3f ms\n",
                single.rttMs.size(), single.lost + single.misordered, percentile(single.rttMs, 0.50),
                percentile(single.rttMs, 0.99), bare.rttMs.size(), bare.lost, percentile(bare.rttMs, 0.50),
                percentile(bare.rttMs, 0.99));

    // The churn rounds: the steady clients beside clients that connect, are
    // served once and close, as fast as they can.
    struct ChurnRound {
        Result steady;
        Churned churn;
        double seconds = 0;
        double perSecond() const { return seconds > 0 ? static_cast<double>(churn.served) / seconds : 0; }
    };
    auto churnRound = [&](int churners, void (*churner)(int, const std::atomic<bool>&, Churned&)) {
        ChurnRound out;
        std::atomic<bool> stop{false};
        std::vector<Churned> churned(static_cast<size_t>(churners));
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (int i = 0; i < churners; ++i)
            threads.emplace_back(churner, port, std::cref(stop), std::ref(churned[static_cast<size_t>(i)]));
        out.steady = runLoad(port, clients, slice, rate, false);
        stop = true;
        for (auto& t : threads) t.join();
        out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        for (auto& c : churned) {
            out.churn.served += c.served;
            out.churn.lost += c.lost;
        }
        return out;
    };
    constexpr int kChurners = 10;
    const int fdBefore = openDescriptors(pid);
    const long rssChurnStart = rssKb(pid);
    ChurnRound plain = churnRound(kChurners, runChurner);
    const Result& steady = plain.steady;
    const Churned& churn = plain.churn;
    const double churnSeconds = plain.seconds;
    // The closes of the last connections are still on their way.
    int fdAfter = openDescriptors(pid);
    for (int i = 0; i < 250 && fdAfter > fdBefore; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fdAfter = openDescriptors(pid);
    }
    const long rssChurnEnd = rssKb(pid);
    const double perSecond = plain.perSecond();
    std::printf("churn: %ld connections served in %.1f s (%.0f per second), lost %ld; steady clients beside them: "
                "%zu replies, lost %ld, misordered %ld, p50 %.3f ms, p99 %.3f ms; descriptors %d -> %d; "
                "resident memory %ld -> %ld kB\n",
                churn.served, churnSeconds, perSecond, churn.lost, steady.rttMs.size(), steady.lost, steady.misordered,
                percentile(steady.rttMs, 0.50), percentile(steady.rttMs, 0.99), fdBefore, fdAfter, rssChurnStart,
                rssChurnEnd);
    constexpr int kLoginChurners = 200;
    ChurnRound logins = churnRound(kLoginChurners, runLoginChurner);
    std::printf("login churn: %d clients, %ld logins served in %.1f s (%.0f per second), lost %ld; steady clients "
                "beside them: %zu replies, lost %ld, misordered %ld, p50 %.3f ms, p99 %.3f ms\n",
                kLoginChurners, logins.churn.served, logins.seconds, logins.perSecond(), logins.churn.lost,
                logins.steady.rttMs.size(), logins.steady.lost, logins.steady.misordered,
                percentile(logins.steady.rttMs, 0.50), percentile(logins.steady.rttMs, 0.99));
    // The flood round.
    constexpr int kFloods = 3, kFloodRequests = 100000;
    const long rssFloodStart = rssKb(pid);
    std::vector<std::unique_ptr<e2e::Flood>> floods;
    for (int i = 0; i < kFloods; ++i) floods.push_back(std::make_unique<e2e::Flood>(port, kFloodRequests));
    Result beside = runLoad(port, clients, slice, rate, false);
    const auto floodEnd = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < floodEnd &&
           !std::all_of(floods.begin(), floods.end(), [](const auto& f) { return f->Done() || f->Wrong(); }))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long floodLost = beside.lost + beside.misordered;
    QByteArray lastMs;
    for (auto& f : floods) {
        floodLost += kFloodRequests - f->Answered() + (f->Wrong() ? 1 : 0);
        lastMs += (lastMs.isEmpty() ? "" : "/") + QByteArray::number(f->LastAnswerMs());
    }
    floods.clear();
    const long rssFloodEnd = rssKb(pid);
    std::printf("flood: %d clients of %d requests, last answers after %s ms, lost %ld; steady clients beside them: "
                "%zu replies, p50 %.3f ms, p99 %.3f ms; resident memory %ld -> %ld kB\n",
                kFloods, kFloodRequests, lastMs.constData(), floodLost, beside.rttMs.size(),
                percentile(beside.rttMs, 0.50), percentile(beside.rttMs, 0.99), rssFloodStart, rssFloodEnd);

    service.Stop();
    // The longest waiting list, from the line the service traces at its end.
    long longestWait = -1;
    for (const QByteArray& l : service.LogBytes().split('\n')) {
        const qsizetype at = l.indexOf("longest waiting list ");
        if (at >= 0) longestWait = l.mid(at + 21).split(',').value(0).toLong();
    }
    std::sort(svc.rttMs.begin(), svc.rttMs.end());
    std::sort(echo.rttMs.begin(), echo.rttMs.end());

    auto line = [](const char* name, const Result& r) {
        std::printf("%-8s %zu replies, lost %ld, misordered %ld, p50 %.3f ms, p99 %.3f ms\n", name, r.rttMs.size(),
                    r.lost, r.misordered, percentile(r.rttMs, 0.50), percentile(r.rttMs, 0.99));
    };
    auto perReply = [](double ms, const Result& r) {
        return r.rttMs.empty() ? 0.0 : ms * 1000.0 / static_cast<double>(r.rttMs.size());
    };
    line("service:", svc);
    std::printf("service resident memory: start %ld kB, end %ld kB\n", rssStart, rssEnd);
    std::printf("service CPU: %.0f ms, %.1f us per reply\n", cpuUsed, perReply(cpuUsed, svc));
    line("echo:", echo);
    std::printf("echo CPU: %.0f ms, %.1f us per reply\n", echoCpu, perReply(echoCpu, echo));
    const long churnLost = churn.lost + steady.lost + steady.misordered;
    const long loginLost = logins.churn.lost + logins.steady.lost + logins.steady.misordered;
    const long singleLost = single.lost + single.misordered + bare.lost;
    // Figures of readings that are missing (no replies, /proc not read) are n/a.
    auto pct = [](const Result& r, double p) { return r.rttMs.empty() ? bench::Figure() : bench::Figure(percentile(r.rttMs, p)); };
    auto growth = [](long from, long to) { return from >= 0 && to >= 0 ? bench::Figure(static_cast<double>(to - from)) : bench::Figure(); };
    const bench::Figure cpuPerReply =
        cpuRead && !svc.rttMs.empty() ? bench::Figure(perReply(cpuUsed, svc)) : bench::Figure();
    const int summary =
        bench::Summary("client_load")
            .Add("p50_ratio", bench::Ratio(pct(svc, 0.50), pct(echo, 0.50)))
            .Add("p99_ratio", bench::Ratio(pct(svc, 0.99), pct(echo, 0.99)))
            .Add("lost", static_cast<double>(svc.lost + svc.misordered), 0)
            .Add("cpu_us_per_reply", cpuPerReply, 1)
            .Add("rss_kb_growth", growth(rssStart, rssEnd), 0)
            .Add("single_p50_ms", pct(single, 0.50), 3)
            .Add("baresip_p50_ms", pct(bare, 0.50), 3)
            .Add("single_p50_ratio", bench::Ratio(pct(single, 0.50), pct(bare, 0.50)))
            .Add("churn_conn_per_s", churnSeconds > 0 ? bench::Figure(perSecond) : bench::Figure(), 0)
            .Add("churn_lost", static_cast<double>(churnLost), 0)
            .Add("churn_p50_ms", pct(steady, 0.50), 3)
            .Add("churn_p99_ms", pct(steady, 0.99), 3)
            .Add("churn_fd_growth", growth(fdBefore, fdAfter), 0)
            .Add("churn_rss_kb_growth", growth(rssChurnStart, rssChurnEnd), 0)
            .Add("login_conn_per_s", logins.seconds > 0 ? bench::Figure(logins.perSecond()) : bench::Figure(), 0)
            .Add("login_lost", static_cast<double>(loginLost), 0)
            .Add("login_p50_ms", pct(logins.steady, 0.50), 3)
            .Add("login_p99_ms", pct(logins.steady, 0.99), 3)
            .Add("flood_lost", static_cast<double>(floodLost), 0)
            .Note("flood_last_ms=" + lastMs.toStdString())
            .Add("flood_p99_ms", pct(beside, 0.99), 3)
            .Add("flood_rss_kb_growth", growth(rssFloodStart, rssFloodEnd), 0)
            .Add("longest_wait", longestWait >= 0 ? bench::Figure(static_cast<double>(longestWait)) : bench::Figure(), 0)
            .Print();
    return svc.lost == 0 && svc.misordered == 0 && churnLost == 0 && loginLost == 0 && singleLost == 0 && floodLost == 0
               ? summary
               : 1;
}
