// The idle phone: the built service with its device account registered at a
// kamailio and no call, and a baresip registered at the same kamailio, side
// by side over the same measured time. For each process:
//   wake-ups   the context switches of all its threads (voluntary and not,
//              from /proc/<pid>/task/*/status) over the time, per second;
//              each thread's share is listed by its name;
//   CPU        the process's CPU time over the time (the kernel's scheduler
//              clock of the process in ns, through clock_getcpuclockid), and
//              each thread's (its schedstat run time).
// The SIP library's own threads (named "sip-...") are summed apart as well:
// what the service's window thread does at idle is its form's timers.
// The service runs as a user's does: offscreen, its client connected (and
// idle), the soft-phone on the null sound device.
//
//   sip_idle [seconds=20] [settle_s=10]
//
// Measuring starts settle_s after both have registered: the line's Ready and
// its notices come in the first second, and the timers of the registration's
// SIP transactions (the stack's retransmit and wait timers) run for some
// seconds more. Ends with
//   SUMMARY sip_idle service_wakeups_per_s=W baresip_wakeups_per_s=B service_cpu_ms=C baresip_cpu_ms=D
//           library_wakeups_per_s=L library_cpu_ms=M
// (one line; a figure whose counts in /proc could not be read is n/a, and
// the exit status 1). Goals: service_wakeups_per_s <= 1, no measurable CPU.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

// (peers.h before any Qt header: it has a member named as one of Qt's keywords)
#include "tests/sip_library/peers.h"

#include <QByteArray>
#include <QString>

#include "bench/summary.h"
#include "tests/e2e/service_harness.h"
#include "tests/support/thread_counts.h"

namespace {

double ProcessCpuNs(int pid) {
    clockid_t id;
    timespec t{};
    if (clock_getcpuclockid(pid, &id) != 0 || clock_gettime(id, &t) != 0) return -1;
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Missing when the process's counts could not be read.
struct Figures {
    bench::Figure wakeupsPerS, cpuMs;
    bench::Figure libraryWakeupsPerS, libraryCpuMs;  // threads named "sip-..."
};

struct Watch {
    Watch(const char* l, int p) : label(l), pid(p) {}
    const char* label;
    int pid;
    std::map<std::string, threadcounts::ThreadCount> before;
    double cpuBefore = 0;

    void Start() {
        before = threadcounts::Threads(pid);
        cpuBefore = ProcessCpuNs(pid);
    }
    Figures End(double seconds) {
        const auto after = threadcounts::Threads(pid);
        const double cpuAfter = ProcessCpuNs(pid);
        // Every thread's counts, at both ends where it lived at both.
        bool read = !before.empty() && !after.empty() && cpuBefore >= 0 && cpuAfter >= 0;
        long total = 0, library = 0;
        double libraryNs = 0;
        std::printf("%s (pid %d): wake-ups and CPU ms by thread over %.0f s:", label, pid, seconds);
        for (const auto& [thread, n] : after) {
            const auto it = before.find(thread);
            const threadcounts::ThreadCount was = it == before.end() ? threadcounts::ThreadCount{0, 0, true} : it->second;
            read = read && n.read && was.read;
            const long d = n.switches - was.switches;
            const double ns = n.cpuNs - was.cpuNs;
            total += d;
            if (thread.find(" sip-") != std::string::npos) library += d, libraryNs += ns;
            std::printf(" [%s] %ld %.3f", thread.c_str(), d, ns / 1e6);
        }
        Figures f;
        if (read) {
            f.cpuMs = (cpuAfter - cpuBefore) / 1e6;
            f.wakeupsPerS = static_cast<double>(total) / seconds;
            f.libraryWakeupsPerS = static_cast<double>(library) / seconds;
            f.libraryCpuMs = libraryNs / 1e6;
        }
        std::printf("\n%s: %s wake-ups/s, CPU %s ms in %.0f s%s\n", label, bench::Text(f.wakeupsPerS).c_str(),
                    bench::Text(f.cpuMs, 3).c_str(), seconds, read ? "" : " (its counts in /proc could not be read)");
        return f;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int settle = argc > 2 ? std::max(0, std::atoi(argv[2])) : 10;
    using namespace sipt;

    Kamailio kam;
    if (!kam.Start({{"svc", "pw-svc-1"}, {"peer", "pw-peer-1"}})) {
        std::fprintf(stderr, "sip_idle: %s\n", kam.Failure().c_str());
        return 1;
    }

    // The service, its device account at kamailio.
    e2e::Service service;
    int port = e2e::FreePort();
    const int sipPort = e2e::FreePort();
    service.WriteFile("config.ini", "softPhoneSipUrl=" + QByteArray::fromStdString(kam.server()) +
                                        "\r\nsoftPhoneUserName=svc\r\nsoftPhonePassword=pw-svc-1\r\nrtpPort=" +
                                        QByteArray::number(sipPort) + "\r\n");
    service.WriteFile("config/pjsip_vr0.ini", "Port=" + QByteArray::number(sipPort) + "\r\n");
    service.SetEnv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1");
    if (!service.Start({"--l=" + QString::number(port)}, port)) {
        std::fprintf(stderr, "sip_idle: the service did not start\n");
        return 1;
    }
    e2e::Client client;
    if (!client.Connect(port)) {
        std::fprintf(stderr, "sip_idle: no client connection\n");
        return 1;
    }
    client.Send(R"({"t":4,"r":"checkDevice","i":1,"b":{"n":4}})");
    // Registered, and the line declared ready.
    if (!service.WaitLog(QString::fromUtf8("}已成功登录"), 20000) ||
        !service.WaitLog(QString::fromUtf8("软电话控制已开启"), 20000)) {
        std::fprintf(stderr, "sip_idle: the service did not register:\n%s\n", service.Log().toStdString().c_str());
        return 1;
    }

    Baresip peer;
    BaresipOptions o;
    o.kamailioPort = kam.port();
    o.user = "peer", o.password = "pw-peer-1";
    o.statusLine = false;
    if (!peer.Start(o)) {
        std::fprintf(stderr, "sip_idle: %s\n", peer.Failure().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    client.Drain(0);

    Watch ours{"service", static_cast<int>(service.Process().processId())};
    Watch theirs{"baresip", peer.proc().pid()};
    ours.Start();
    theirs.Start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Figures fo = ours.End(seconds), ft = theirs.End(seconds);
    return bench::Summary("sip_idle")
        .Add("service_wakeups_per_s", fo.wakeupsPerS)
        .Add("baresip_wakeups_per_s", ft.wakeupsPerS)
        .Add("service_cpu_ms", fo.cpuMs, 3)
        .Add("baresip_cpu_ms", ft.cpuMs, 3)
        .Add("library_wakeups_per_s", fo.libraryWakeupsPerS)
        .Add("library_cpu_ms", fo.libraryCpuMs, 3)
        .Print();
}
