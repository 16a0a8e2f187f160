// SIP calls, the library beside a peer: one kamailio and one auto-answering
// baresip as the far end; N calls from the library (through its exports, as
// the service's soft-phone class makes them) and N calls from a second
// baresip, the two callers taking turns call by call. Per call: the set-up
// time (the dial to the call confirmed), the CPU time per second of the
// established call of the calling process, and the calling process's
// resident memory while the call runs over what it held before the call.
// Both callers send an 8 kHz silent file (the library runs no audio device;
// the baresip caller reads the file through aufile) and talk PCMU, which is
// what baresip offers (it has no G.729).
//
//   sip_call [calls=50] [hold_ms=1000]
//
// Ends with
//   SUMMARY sip_call setup_p50_ratio=S cpu_ratio=C rss_ratio=M
// (ours over baresip's). Goals: setup_p50_ratio <= 1.0, cpu_ratio <= 0.5.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sip_library/peers.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace sipt;

double SelfCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

double ProcCpuMs(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
    }
    return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long RssKb(int pid) {
    std::ifstream f(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct Figures {
    std::vector<double> setupMs, cpuMsPerS, rssKb;
    int failed = 0;
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Print(const char* name, const Figures& f) {
    std::printf("%-8s %zu calls (%d failed): set-up p50 %.2f ms, CPU %.2f ms per s of call, RSS +%.0f kB per call\n",
                name, f.setupMs.size(), f.failed, Median(f.setupMs), Median(f.cpuMsPerS), Median(f.rssKb));
}

bool IsState(const pjsip_vr::SipEventRecord& r, const char* state) {
    return r.Type == pjsip_vr::SipEventCallState && EventWindow::Text(r) == state;
}

// The index of the first CONFIRMED event past `from`, or -1: looked for
// every 0.2 ms, so that the set-up time is read as closely as baresip's
// console line.
int WaitConfirmed(EventWindow& win, size_t from, int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        plat::DispatchPosted();
        for (size_t i = from; i < win.events.size(); ++i)
            if (IsState(win.events[i], "CONFIRMED")) return static_cast<int>(i);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 50;
    const int holdMs = argc > 2 ? std::atoi(argv[2]) : 1000;
    setenv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1", 1);

    TempDir dir;
    const std::string silence = dir.file("silence.wav");
    {
        // 8 kHz mono 16-bit silence, long enough for every call of the run.
        const std::uint32_t samples = 8000u * static_cast<std::uint32_t>((calls * (holdMs + 2000)) / 1000 + 10);
        std::ofstream w(silence, std::ios::binary);
        auto u32 = [&](std::uint32_t v) { w.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](std::uint16_t v) { w.write(reinterpret_cast<const char*>(&v), 2); };
        w.write("RIFF", 4), u32(36 + samples * 2), w.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(8000),
            u32(16000), u16(2), u16(16), w.write("data", 4), u32(samples * 2);
        std::vector<char> zero(samples * 2, 0);
        w.write(zero.data(), static_cast<std::streamsize>(zero.size()));
    }

    Kamailio kam;
    if (!kam.Start({{"lib", "pw-lib-1"}, {"peer", "pw-peer-1"}, {"far", "pw-far-1"}})) {
        std::fprintf(stderr, "sip_call: %s\n", kam.Failure().c_str());
        return 1;
    }
    Baresip far, peer;
    BaresipOptions o;
    o.kamailioPort = kam.port();
    o.user = "far", o.password = "pw-far-1", o.source = "aufile," + silence;
    o.sourceRate = 8000, o.sourceChannels = 1;
    if (!far.Start(o)) {
        std::fprintf(stderr, "sip_call: %s\n", far.Failure().c_str());
        return 1;
    }
    o.user = "peer", o.password = "pw-peer-1", o.autoAnswer = false;
    if (!peer.Start(o)) {
        std::fprintf(stderr, "sip_call: %s\n", peer.Failure().c_str());
        return 1;
    }

    Api& api = Lib();
    if (api.found != 27) {
        std::fprintf(stderr, "sip_call: the library at %s has %d of its 27 exports\n", LibPath().c_str(), api.found);
        return 1;
    }
    EventWindow win;
    if (api.Init(win.hwnd(), FreePort(), 0, 0, 0) != 0 ||
        win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventInitialized; }) < 0) {
        std::fprintf(stderr, "sip_call: the library did not start\n");
        return 1;
    }
    int acc = -1;
    if (api.Register(kam.server().c_str(), "lib", "pw-lib-1", &acc) != 0 ||
        win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventRegState && r.Code == 200; }, 10000) < 0) {
        std::fprintf(stderr, "sip_call: the library did not register\n");
        return 1;
    }
    const std::string target = "sip:far@" + kam.server();

    Figures ours, theirs;
    for (int i = 0; i < calls; ++i) {
        // The library calls.
        {
            size_t from = win.events.size();
            long rssBefore = RssKb(0);
            auto t0 = Clock::now();
            if (api.MakeCall(acc, target.c_str()) != 0) {
                ++ours.failed;
            } else {
                int ok = WaitConfirmed(win, from, 10000);
                if (ok < 0) {
                    ++ours.failed;
                } else {
                    ours.setupMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    int call = win.events[static_cast<size_t>(ok)].CallId;
                    double cpu0 = SelfCpuMs();
                    auto h0 = Clock::now();
                    // The call runs on the library's own threads; its events wait in the queue.
                    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
                    double held = std::chrono::duration<double>(Clock::now() - h0).count();
                    ours.cpuMsPerS.push_back((SelfCpuMs() - cpu0) / held);
                    ours.rssKb.push_back(static_cast<double>(RssKb(0) - rssBefore));
                    api.HangUp(acc, call, 0);
                }
                win.WaitEvent([](auto& r) { return IsState(r, "DISCONNCTD"); }, 10000, from);
            }
        }
        // baresip calls.
        {
            size_t from = peer.proc().LineCount();
            long rssBefore = RssKb(peer.proc().pid());
            auto t0 = Clock::now();
            peer.Command("/dial " + target);
            if (peer.proc().WaitLine("Call established", 10000, from) < 0) {
                ++theirs.failed;
            } else {
                theirs.setupMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                double cpu0 = ProcCpuMs(peer.proc().pid());
                auto h0 = Clock::now();
                std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
                double held = std::chrono::duration<double>(Clock::now() - h0).count();
                theirs.cpuMsPerS.push_back((ProcCpuMs(peer.proc().pid()) - cpu0) / held);
                theirs.rssKb.push_back(static_cast<double>(RssKb(peer.proc().pid()) - rssBefore));
            }
            peer.Command("/hangup");
            peer.proc().WaitLine("session closed", 10000, from);
        }
    }
    api.Shutdown();
    if (getenv("SIP_CALL_DEBUG")) {
        std::printf("--- far end\n%s\n--- baresip caller\n%s\n--- library events\n", far.proc().Output().c_str(),
                    peer.proc().Output().c_str());
        for (auto& r : win.events) std::printf("%d %d %d %s\n", r.Type, r.CallId, r.Code, EventWindow::Text(r).c_str());
    }

    Print("library:", ours);
    Print("baresip:", theirs);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    // Memory per call: a difference that can be 0 on both sides; compared
    // against at least one page.
    double rssOurs = std::max(Median(ours.rssKb), 0.0), rssTheirs = std::max(Median(theirs.rssKb), 4.0);
    std::printf("SUMMARY sip_call setup_p50_ratio=%.2f cpu_ratio=%.2f rss_ratio=%.2f\n",
                ratio(Median(ours.setupMs), Median(theirs.setupMs)),
                ratio(Median(ours.cpuMsPerS), Median(theirs.cpuMsPerS)), ratio(rssOurs, rssTheirs));
    return ours.failed == 0 && theirs.failed == 0 ? 0 : 1;
}
