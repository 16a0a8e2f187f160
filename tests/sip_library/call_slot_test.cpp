// A call id freed and taken again at once: what comes afterwards for the
// earlier call is not the new call's. The far end is a socket of the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "sip_library/pjsip_vr.h"
#include "sip_library/ua/ua.h"
#include "tests/sip_library/peers.h"
#include "tests/sip_library/scripted_registrar.h"
#include "tests/support/loopback.h"

namespace {

using pjsip_vr::SipEventRecord;

// The value of header `name` in `msg`, with its name ("Via: ..."); empty when none.
std::string Header(const std::string& msg, const char* name) {
    const size_t at = msg.find(std::string("\r\n") + name + ":");
    if (at == std::string::npos) return {};
    return msg.substr(at + 2, msg.find("\r\n", at + 2) - at - 2);
}

TEST(SipCallSlot, AnEarlierCallsLateResponseIsNotTakenForTheCallInItsId) {
    setenv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1", 1);
    int farPort = 0;
    const int sock = testnet::BindLoopbackUdp(farPort);
    ASSERT_GE(sock, 0);
    const std::string far = "127.0.0.1:" + std::to_string(farPort);
    sockaddr_in lib{};
    // The next request of `method` that comes (with `callId`, when given).
    auto receive = [&](const std::string& method, const std::string& callId) {
        return testnet::ReceiveDatagram(
            sock,
            [&](const std::string& m) {
                return m.rfind(method + " ", 0) == 0 && (callId.empty() || Header(m, "Call-ID") == callId);
            },
            5000, &lib);
    };

    sipt::EventWindow win;
    int sipPort = sipt::FreePort();
    ASSERT_EQ(sipt::InitOnFreshPortWhenTaken(sipPort, [&](int p) { return PjsipInit(win.hwnd(), p, 0, -1, 0); },
                                             PjsipShutdown),
              0);
    ASSERT_GE(win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventInitialized; }), 0);
    std::int32_t acc = -1;  // (no password: nothing is registered)
    ASSERT_EQ(PjsipRegister(far.c_str(), "me", "", &acc), 0);
    auto isState = [](const SipEventRecord& r, const char* state) {
        return r.Type == pjsip_vr::SipEventCallState && sipt::EventWindow::Text(r) == state;
    };
    ASSERT_EQ(PjsipMakeCall(acc, ("sip:dave@" + far).c_str()), 0);
    const int calling = win.WaitEvent([&](auto& r) { return isState(r, "CALLING"); });
    ASSERT_GE(calling, 0);
    const int call = win.events[calling].CallId;
    const std::string invite = receive("INVITE", "");
    ASSERT_FALSE(invite.empty()) << "no INVITE came";
    const std::string ringing = "SIP/2.0 180 Ringing\r\n" + Header(invite, "Via") + "\r\n" + Header(invite, "From") +
                                "\r\n" + Header(invite, "To") + ";tag=far180\r\n" + Header(invite, "Call-ID") +
                                "\r\n" + Header(invite, "CSeq") + "\r\nContact: <sip:dave@" + far +
                                ">\r\nContent-Length: 0\r\n\r\n";
    // The SIP loop is done with what the call's start woke it for, and waits.
    sipt::ScriptedRegistrar asker;
    ASSERT_TRUE(asker.Turn(sipPort));
    const size_t from = win.events.size();
    {
        // The far end's 180 waits for the SIP loop while the call is hung up
        // and the next one takes its id: the loop reads it after that.
        ua::Lock lock;
        ASSERT_EQ(sendto(sock, ringing.data(), ringing.size(), 0, reinterpret_cast<sockaddr*>(&lib), sizeof lib),
                  static_cast<ssize_t>(ringing.size()));
        ASSERT_EQ(PjsipHangUp(acc, call, 0), 0);
        ASSERT_EQ(PjsipMakeCall(acc, ("sip:erin@" + far).c_str()), 0);
        ua::CallInfo info;
        ASSERT_EQ(ua::CallGetInfo(call, &info), ua::kSuccess) << "the new call did not take the freed id";
        EXPECT_NE(info.remoteInfo.find("erin"), std::string::npos) << info.remoteInfo;
    }
    // The earlier call's CANCEL goes out once its 180 has been read.
    EXPECT_FALSE(receive("CANCEL", Header(invite, "Call-ID")).empty()) << "the earlier call was not cancelled";
    ASSERT_EQ(PjsipHangUp(acc, call, 0), 0);
    ASSERT_GE(win.WaitEvent([&](auto& r) { return isState(r, "DISCONNCTD"); }, 5000, from + 1), 0);
    std::vector<std::string> states;
    std::vector<int> codes;
    for (size_t i = from; i < win.events.size(); ++i)
        if (win.events[i].Type == pjsip_vr::SipEventCallState) {
            EXPECT_EQ(win.events[i].CallId, call);
            states.push_back(sipt::EventWindow::Text(win.events[i]));
            codes.push_back(win.events[i].Code);
        }
    // The new call never rang: the 180 was the earlier call's.
    EXPECT_EQ(states, (std::vector<std::string>{"DISCONNCTD", "CALLING", "DISCONNCTD"}));
    EXPECT_EQ(codes, (std::vector<int>{487, win.events[calling].Code, 487}));
    PjsipShutdown();
    close(sock);
}

}  // namespace
