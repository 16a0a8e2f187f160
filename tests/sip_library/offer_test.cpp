// The SDP offer of an outgoing call, as the far end reads it: the codecs in
// the order of their priorities (G.729, then PCMU, then PCMA), each on its
// static payload type, and the telephone events for the digits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "sip_library/pjsip_vr.h"
#include "tests/sip_library/peers.h"
#include "tests/sip_library/scripted_registrar.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

TEST(SipOffer, TheCodecsGoInTheOrderOfTheirPrioritiesOnTheirStaticPayloadTypes) {
    setenv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1", 1);
    sipt::ScriptedRegistrar far;  // leaves the INVITE unanswered
    sipt::EventWindow win;
    ASSERT_EQ(sipt::InitOnAFreePort([&](int p) { return PjsipInit(win.hwnd(), p, 0, -1, 0); }, PjsipShutdown), 0);
    ASSERT_GE(win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventInitialized; }), 0);
    std::int32_t acc = -1;
    ASSERT_EQ(PjsipRegister(far.server().c_str(), "me", "", &acc), 0);
    ASSERT_EQ(PjsipMakeCall(acc, ("sip:nobody@" + far.server()).c_str()), 0);
    const std::string invite = far.WaitInvite();
    PjsipShutdown();
    ASSERT_FALSE(invite.empty()) << "no INVITE came";

    std::string media;
    std::vector<std::string> attributes;
    for (const std::string& l : Lines(invite.substr(invite.find("\r\n\r\n")))) {
        if (l.rfind("m=", 0) == 0) media = l;
        if (l.rfind("a=rtpmap:", 0) == 0 || l.rfind("a=fmtp:", 0) == 0) attributes.push_back(l);
    }
    ASSERT_EQ(media.rfind("m=audio ", 0), 0u) << invite;
    EXPECT_EQ(media.substr(media.find(" RTP/AVP")), " RTP/AVP 18 0 8 101") << invite;
    for (const char* want : {"a=rtpmap:18 G729/8000", "a=fmtp:18 annexb=no", "a=rtpmap:0 PCMU/8000",
                             "a=rtpmap:8 PCMA/8000", "a=rtpmap:101 telephone-event/8000"})
        EXPECT_NE(std::find(attributes.begin(), attributes.end(), want), attributes.end()) << want << "\n" << invite;
}

}  // namespace
