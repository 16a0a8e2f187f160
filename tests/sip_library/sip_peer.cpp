// A far end made of the library itself, for tests that need two instances
// (one per process): registers, answers every call with 200, plays a file
// into the call once its audio is active and hangs up when the file ended.
// Reports what happens on standard output, one line per event.
//
//   sip_peer <server> <user> <password> <play.wav>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tests/sip_library/peers.h"

using namespace sipt;

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: sip_peer server user password play.wav\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setenv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1", 1);
    Api& api = Lib();
    if (api.found != 27) return 3;
    EventWindow win;
    if (InitOnAFreePort([&](int p) { return api.Init(win.hwnd(), p, 0, -1, 0); }, api.Shutdown) != 0) return 4;
    int acc = -1;
    if (api.Register(argv[1], argv[2], argv[3], &acc) != 0) return 5;
    size_t seen = 0;
    bool quit = false;
    while (!quit) {
        plat::DispatchPosted();
        for (; seen < win.events.size(); ++seen) {
            const auto& r = win.events[seen];
            std::string text = EventWindow::Text(r);
            switch (r.Type) {
            case pjsip_vr::SipEventRegState: std::printf("reg %d %s\n", r.Code, text.c_str()); break;
            case pjsip_vr::SipEventIncomingCall:
                std::printf("incoming %d %s\n", r.CallId, text.c_str());
                api.Answer(acc, r.CallId, 200);
                break;
            case pjsip_vr::SipEventCallState:
                std::printf("state %d %s %d\n", r.CallId, text.c_str(), r.Code);
                break;
            case pjsip_vr::SipEventMediaState:
                std::printf("media %d %d\n", r.CallId, r.Code);
                if (r.Code == 1) std::printf("play %d\n", api.StartPlay(argv[4]));
                break;
            case pjsip_vr::SipEventPlayEnd:
                std::printf("playend\n");
                api.HangUp(acc, 0, 0);
                break;
            case pjsip_vr::SipEventLog:
                if (text.find(": audio ") != std::string::npos) {
                    auto p = text.find("Call ");
                    std::printf("%s\n", text.substr(p == std::string::npos ? 0 : p).c_str());
                }
                break;
            default: break;
            }
        }
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 5) > 0) {
            char buf[64];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0 || std::strncmp(buf, "quit", 4) == 0) quit = true;
        }
    }
    api.Shutdown();
    return 0;
}
