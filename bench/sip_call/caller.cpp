/*
 * Drives one SIP account of the library from text commands. RunCaller brings the library up in a
 * fixed order: load, initialise, register, and only then "ready". Each later command notes how
 * many events the window holds, calls an export, and has WaitState pump posted events into that
 * window until the wanted state shows up. One call is tracked at a time, by the id its CONFIRMED
 * event carried.
 */
#include "bench/sip_call/caller.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "tests/sip_library/peers.h"

namespace sipcall {

namespace {

using Clock = std::chrono::steady_clock;
using namespace sipt;

void Say(const std::string& line) {
    // Flushed line by line because a piped stdout is block-buffered: the driver would otherwise
    // wait for an answer still held here.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

bool IsState(const pjsip_vr::SipEventRecord& r, const char* state) {
    return r.Type == pjsip_vr::SipEventCallState && EventWindow::Text(r) == state;
}

// The index of the first event past `from` that is in `state`, or -1: looked
// for every 0.2 ms, so that the call's set-up ends as close to the event as
// baresip's console line ends its own.
int WaitState(EventWindow& win, size_t from, const char* state, int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        // Posted events reach win.events only when dispatched on this thread, so each pass pumps
        // first and scans after.
        plat::DispatchPosted();
        for (size_t i = from; i < win.events.size(); ++i)
            if (IsState(win.events[i], state)) return static_cast<int>(i);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return -1;
}

}  // namespace

int RunCaller(int argc, char** argv) {
    if (argc < 5) {
        Say("failed usage: --caller <server> <user> <password>");
        return 2;
    }
    const std::string server = argv[2], user = argv[3], password = argv[4];
    // Set before Lib() and Init, so the value is in place whenever the library reads it.
    setenv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1", 1);
    Api& api = Lib();
    if (api.found != 27) {
        Say("failed the library at " + LibPath() + " has " + std::to_string(api.found) + " of its 27 exports");
        return 1;
    }
    EventWindow win;
    if (api.Init(win.hwnd(), FreePort(), 0, 0, 0) != 0 ||
        win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventInitialized; }) < 0) {
        Say("failed the library did not start");
        return 1;
    }
    int acc = -1;
    if (api.Register(server.c_str(), user.c_str(), password.c_str(), &acc) != 0 ||
        win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventRegState && r.Code == 200; }, 10000) < 0) {
        Say("failed the library did not register");
        return 1;
    }
    Say("ready");
    int call = -1;
    for (std::string line; std::getline(std::cin, line) && line != "quit";) {
        // Taken before the export is called, so a quick event is not missed and an earlier call's
        // CONFIRMED does not count.
        size_t from = win.events.size();
        if (line.rfind("call ", 0) == 0) {
            if (api.MakeCall(acc, line.substr(5).c_str()) != 0) {
                Say("failed MakeCall refused the call");
                continue;
            }
            int ok = WaitState(win, from, "CONFIRMED", 10000);
            if (ok < 0) {
                Say("failed no CONFIRMED within 10 s");
                continue;
            }
            call = win.events[static_cast<size_t>(ok)].CallId;
            Say("confirmed");
        } else if (line == "hangup") {
            if (call < 0 || api.HangUp(acc, call, 0) != 0) {
                Say("failed no call to hang up");
                continue;
            }
            // Forgotten before the wait, so even after a timeout a second "hangup" is refused.
            call = -1;
            // DISCONNCTD is PJSIP's own spelling; the full word would never match.
            Say(WaitState(win, from, "DISCONNCTD", 10000) < 0 ? "failed no DISCONNCTD within 10 s" : "disconnected");
        } else {
            Say("failed unknown command: " + line);
        }
    }
    api.Shutdown();
    return 0;
}

}  // namespace sipcall
