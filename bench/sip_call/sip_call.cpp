// SIP calls, the library beside a peer: one kamailio and one auto-answering
// baresip as the far end; N calls from the library (through its exports, as
// the service's soft-phone class makes them) and N calls from a second
// baresip, the two callers taking turns call by call.
//
// Each caller is a process of its own: baresip, and this program started
// again with "--caller" (bench/sip_call/caller.h), which holds the library's
// threads and a main thread blocked on its input. Both are driven the same
// way, one command line on their input and one console line back, and
// measured the same way, per call:
//   set-up   from the dial command written to the line that says the call is
//            established ("confirmed" / baresip's "Call established");
//   CPU      the calling process's CPU time (every thread, ended ones too:
//            the kernel's scheduler clock of the process, in ns, read through
//            clock_getcpuclockid) over the established part of the call only:
//            from that line to hold_ms later, divided by the wall time between
//            the two readings; in ms of CPU per s of call;
//            The mean of each quarter of that part is printed as well, so
//            that a cost at a call's start shows apart from the steady one;
//   memory   the calling process's resident size at the end of that part
//            over its size before the dial.
// Both callers send silence: the library runs no audio device (its null
// device's silence goes out); the baresip caller reads an 8 kHz silent file
// through aufile and plays to aubridge, with
// its console's call status line off (statmode_default off), so that neither
// side pays for a display. Both offer PCMU and the far end takes it; the
// library offers G.729 first, but this baresip has no G.729 module, so no
// call of either side uses G.729 (the run says so, and counts the codec the
// far end set for each call).
//
//   sip_call [calls=50] [hold_ms=1000] [rounds=5]
//
// The calls are made in rounds, each with both callers started afresh (the
// far end and kamailio stay): how costly a process's wake-ups and sends are
// on a virtual machine depends on where its threads land, which a process
// keeps for its life; a few processes per side make the medians hold.
//
// Ends with
//   SUMMARY sip_call setup_p50_ratio=S cpu_ratio=C rss_ratio=M
// (medians, ours over baresip's; n/a, and exit status 1, where a side has
// no reading). Goals: setup_p50_ratio <= 1.0, cpu_ratio <= 0.5.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/sip_call/caller.h"
#include "bench/summary.h"
#include "tests/sip_library/peers.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace sipt;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The process's CPU time in ns (all threads, live and ended); -1 when it
// cannot be read.
double ProcessCpuNs(int pid) {
    clockid_t id;
    timespec t{};
    if (clock_getcpuclockid(pid, &id) != 0 || clock_gettime(id, &t) != 0) return -1;
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

long RssKb(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

constexpr int kQuarters = 4;

struct Figures {
    std::vector<double> setupMs, cpuMsPerS, rssKb;
    double quarterMsPerS[kQuarters] = {};  // sums over the calls
    std::map<std::string, int> codecs;
    int failed = 0;
};

double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}
double Median(const std::vector<double>& v) { return Quantile(v, 0.5); }

void Print(const char* name, const Figures& f) {
    std::printf("%-8s %zu calls (%d failed): set-up p50 %.2f ms (p10-p90 %.2f-%.2f); CPU p50 %.3f ms per s of call "
                "(p10-p90 %.3f-%.3f); RSS p50 +%.0f kB per call; codecs:",
                name, f.setupMs.size(), f.failed, Median(f.setupMs), Quantile(f.setupMs, 0.1),
                Quantile(f.setupMs, 0.9), Median(f.cpuMsPerS), Quantile(f.cpuMsPerS, 0.1),
                Quantile(f.cpuMsPerS, 0.9), Median(f.rssKb));
    for (auto& [codec, n] : f.codecs) std::printf(" %s x%d", codec.c_str(), n);
    std::printf("\n         CPU by quarter of the established part (mean ms per s):");
    for (double q : f.quarterMsPerS)
        std::printf(" %.3f", f.cpuMsPerS.empty() ? 0.0 : q / static_cast<double>(f.cpuMsPerS.size()));
    std::printf("\n");
}

// The codec the far end set for the call that began past line `from`.
std::string FarCodec(Process& far, size_t from) {
    const std::string mark = "Set audio encoder: ";
    int i = far.WaitLine(mark, 2000, from);
    if (i < 0) return "unknown";
    std::string line = far.Line(static_cast<size_t>(i));
    std::string rest = line.substr(line.find(mark) + mark.size());
    return rest.substr(0, rest.find(' '));
}

// One call of a caller process: dial, the established part measured, hang up.
struct CallerDriver {
    Process& proc;
    std::string dial, established, hangup, ended;
};

void MeasureCall(CallerDriver d, Process& far, int holdMs, Figures& fig) {
    const int pid = d.proc.pid();
    size_t from = d.proc.LineCount(), farFrom = far.LineCount();
    long rssBefore = RssKb(pid);
    auto t0 = Clock::now();
    d.proc.Send(d.dial + "\n");
    if (d.proc.WaitLine(d.established, 10000, from) < 0) {
        ++fig.failed;
    } else {
        fig.setupMs.push_back(Ms(Clock::now() - t0));
        // Read at the start, at each quarter and at the end of the part.
        double cpu[kQuarters + 1];
        Clock::time_point at[kQuarters + 1];
        cpu[0] = ProcessCpuNs(pid), at[0] = Clock::now();
        for (int q = 1; q <= kQuarters; ++q) {
            std::this_thread::sleep_until(at[0] + std::chrono::milliseconds(holdMs * q / kQuarters));
            cpu[q] = ProcessCpuNs(pid), at[q] = Clock::now();
        }
        const long rssAfter = RssKb(pid);
        if (rssBefore >= 0 && rssAfter >= 0) fig.rssKb.push_back(static_cast<double>(rssAfter - rssBefore));
        if (*std::min_element(cpu, cpu + kQuarters + 1) < 0) {
            ++fig.failed;
        } else {
            fig.cpuMsPerS.push_back((cpu[kQuarters] - cpu[0]) / 1e6 / (Ms(at[kQuarters] - at[0]) / 1000.0));
            for (int q = 0; q < kQuarters; ++q)
                fig.quarterMsPerS[q] += (cpu[q + 1] - cpu[q]) / 1e6 / (Ms(at[q + 1] - at[q]) / 1000.0);
        }
        ++fig.codecs[FarCodec(far, farFrom)];
    }
    size_t before = d.proc.LineCount();
    d.proc.Send(d.hangup + "\n");
    if (d.proc.WaitLine(d.ended, 10000, before) < 0) ++fig.failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--caller") return sipcall::RunCaller(argc, argv);
    const int calls = argc > 1 ? std::atoi(argv[1]) : 50;
    const int holdMs = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int rounds = std::max(1, std::min(calls, argc > 3 ? std::atoi(argv[3]) : 5));

    TempDir dir;
    const std::string silence = dir.file("silence.wav");
    {
        // 8 kHz mono 16-bit silence, longer than one call: each call of the
        // baresip caller opens it afresh (aufile reads it whole at the call's
        // start).
        const std::uint32_t samples = 8000u * static_cast<std::uint32_t>(holdMs / 1000 + 5);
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
    Baresip far;
    BaresipOptions o;
    o.kamailioPort = kam.port();
    o.user = "far", o.password = "pw-far-1", o.source = "aufile," + silence;
    o.sourceRate = 8000, o.sourceChannels = 1;
    o.statusLine = false;
    if (!far.Start(o)) {
        std::fprintf(stderr, "sip_call: %s\n", far.Failure().c_str());
        return 1;
    }
    o.user = "peer", o.password = "pw-peer-1", o.autoAnswer = false;
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    const std::string baresipBin = FindOnPath("baresip");
    const std::string g729 = ModuleDir(baresipBin, "baresip", "g729.so");
    if (g729.empty())
        std::printf("G.729: this baresip (%s) has no g729 module, so both sides call with PCMU\n",
                    baresipBin.c_str());
    else
        std::printf("G.729: baresip has a g729 module in %s, but this run calls with PCMU only\n", g729.c_str());

    const std::string target = "sip:far@" + kam.server();
    Figures fo, ft;
    for (int round = 0; round < rounds; ++round) {
        // Fresh callers each round: where the scheduler puts a process's
        // threads stays with it for its life, and costs differ by placement.
        Baresip peer;
        if (!peer.Start(o)) {
            std::fprintf(stderr, "sip_call: %s\n", peer.Failure().c_str());
            return 1;
        }
        Process lib;
        if (!lib.Start({self, "--caller", kam.server(), "lib", "pw-lib-1"}) || lib.WaitLine("ready", 15000) < 0) {
            std::fprintf(stderr, "sip_call: the library's caller did not start: %s%s\n", lib.error().c_str(),
                         lib.Output().c_str());
            return 1;
        }
        CallerDriver ours{lib, "call " + target, "confirmed", "hangup", "disconnected"};
        CallerDriver theirs{peer.proc(), "/dial " + target, "Call established", "/hangup", "terminated (duration"};
        for (int i = round * calls / rounds; i < (round + 1) * calls / rounds; ++i) {
            MeasureCall(ours, far.proc(), holdMs, fo);
            MeasureCall(theirs, far.proc(), holdMs, ft);
        }
        lib.Send("quit\n");
        lib.WaitExit(10000);
        lib.Stop();
        if (getenv("SIP_CALL_DEBUG"))
            std::printf("--- round %d: baresip caller\n%s\n--- library caller\n%s\n", round,
                        peer.proc().Output().c_str(), lib.Output().c_str());
    }
    if (getenv("SIP_CALL_DEBUG")) std::printf("--- far end\n%s\n", far.proc().Output().c_str());

    Print("library:", fo);
    Print("baresip:", ft);
    // A median of no calls is missing.
    auto median = [](const std::vector<double>& v) { return v.empty() ? bench::Figure() : bench::Figure(Median(v)); };
    auto atLeast = [](bench::Figure f, double floor) { return f ? bench::Figure(std::max(*f, floor)) : f; };
    // Memory per call: a difference that can be 0 on both sides; compared
    // against at least one page.
    const int summary = bench::Summary("sip_call")
                            .Add("setup_p50_ratio", bench::Ratio(median(fo.setupMs), median(ft.setupMs)))
                            .Add("cpu_ratio", bench::Ratio(median(fo.cpuMsPerS), median(ft.cpuMsPerS)))
                            .Add("rss_ratio", bench::Ratio(atLeast(median(fo.rssKb), 0.0), atLeast(median(ft.rssKb), 4.0)))
                            .Print();
    return fo.failed == 0 && ft.failed == 0 ? summary : 1;
}
