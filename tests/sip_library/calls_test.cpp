// The built libpjsip_vr.so driven through its exports against kamailio and
// baresip, started here on 127.0.0.1, with a test window receiving 3033.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/sip_library/peers.h"
#include "tests/support/loopback.h"
#include "tests/support/thread_counts.h"

using namespace sipt;
using pjsip_vr::SipEventRecord;

namespace {

// Calls the library's exports and judges them by the event records that reach a test window and by
// what the far end prints or receives. One kamailio and two baresip processes serve the whole
// suite, while each test starts the library through Init and has it shut down again. A test notes
// the number of events or output lines before it acts and searches from there, so that earlier
// traffic cannot satisfy a wait. Where the exact SIP message matters, a UDP socket of the test
// takes the place of the peers.
constexpr const char* kAlicePw = "alice-pw-1";
constexpr const char* kBobPw = "bob-pw-2";
constexpr const char* kCarolPw = "carol-pw-3";
constexpr const char* kRingerPw = "ringer-pw-4";

// The state is told by its text, because Code holds different kinds of number from state to state.
// DISCONNCTD is the spelling the library posts, so the tests have to use it as well.
bool IsState(const SipEventRecord& r, const char* state) {
    return r.Type == pjsip_vr::SipEventCallState && EventWindow::Text(r) == state;
}

class SipCalls : public ::testing::Test {
protected:
    // The peers outlive the single test: their console output grows on, and a call left open would
    // meet the next test. Tests therefore count lines first and wait for calls to end.
    static Kamailio* kam;
    static Baresip* bob;    // auto-answers
    static Baresip* ringer;  // rings until the test accepts or rejects on its console
    static std::string peersDown;  // why the peers did not start: every case fails with it

    // Kamailio starts first because both baresips are given its port. A failure is only recorded
    // here, and the rest of the start is skipped; SetUp then fails each test with the recorded
    // reason.
    static void SetUpTestSuite() {
        setenv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1", 1);
        kam = new Kamailio;
        bob = new Baresip;
        ringer = new Baresip;
        if (!kam->Start({{"alice", kAlicePw}, {"bob", kBobPw}, {"carol", kCarolPw}, {"ringer", kRingerPw}})) {
            peersDown = kam->Failure();
            return;
        }
        BaresipOptions o;
        o.user = "bob";
        o.password = kBobPw;
        o.kamailioPort = kam->port();
        if (!bob->Start(o)) {
            peersDown = bob->Failure();
            return;
        }
        // The options still hold bob's kamailio port; only the user, the password and the
        // answering mode change for the second peer.
        o.user = "ringer";
        o.password = kRingerPw;
        o.autoAnswer = false;
        if (!ringer->Start(o)) peersDown = ringer->Failure();
    }
    static void TearDownTestSuite() {
        // The peers that work through the server go before the server itself.
        delete bob;
        delete ringer;
        delete kam;
        bob = ringer = nullptr;
        kam = nullptr;
    }

    EventWindow win;
    Api& api = Lib();
    // Tells TearDown whether a shutdown is due. A test that shuts the library down itself must
    // clear it.
    bool inited = false;

    void SetUp() override {
        // Stops the test before it calls through an incomplete set of exports.
        ASSERT_EQ(api.found, 27) << LibPath();
        ASSERT_EQ(peersDown, "");
    }
    void TearDown() override {
        if (inited) api.Shutdown();
    }

    int sipPort = 0;
    // Tests that read SipEventLog records must pass true, which hands the library -1 instead of 0
    // as its fourth argument. The port is kept in sipPort, since some tests send their calls
    // straight to it.
    void Init(bool logging = false) {
        sipPort = FreePort();
        ASSERT_EQ(InitOnFreshPortWhenTaken(sipPort, [&](int p) { return api.Init(win.hwnd(), p, 0, logging ? -1 : 0, 0); }, api.Shutdown), 0);
        // Set before the wait below, so that a missing Initialized event still leads to a shutdown
        // in TearDown.
        inited = true;
        ASSERT_GE(win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventInitialized; }), 0);
    }

    // Registers with the right password and waits for the 200, so that kamailio can route calls to
    // alice afterwards. The wait searches from the first event, so this has to be the test's first
    // registration. It uses EXPECT because ASSERT cannot return from a function that gives a
    // value.
    int RegisterAlice() {
        int acc = -1;
        EXPECT_EQ(api.Register(kam->server().c_str(), "alice", kAlicePw, &acc), 0);
        int i = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventRegState; });
        EXPECT_GE(i, 0);
        if (i >= 0) {
            EXPECT_EQ(win.events[i].Code, 200);
        }
        return acc;
    }

    // The call-state texts of one call, in order.
    std::vector<std::string> States(int call) {
        std::vector<std::string> v;
        for (auto& r : win.events)
            if (r.Type == pjsip_vr::SipEventCallState && r.CallId == call) v.push_back(EventWindow::Text(r));
        return v;
    }
    // Gives the first match among all events of the test, not the newest, or null. A call id can
    // be used again, so an earlier call with the same id would be found first. The result points
    // into win.events: read it before waiting again, as a wait can add records.
    const SipEventRecord* Find(int call, const char* state) {
        for (auto& r : win.events)
            if (r.CallId == call && IsState(r, state)) return &r;
        return nullptr;
    }
};

Kamailio* SipCalls::kam = nullptr;
Baresip* SipCalls::bob = nullptr;
Baresip* SipCalls::ringer = nullptr;
std::string SipCalls::peersDown;

TEST_F(SipCalls, RegistrationOutcomes) {
    Init();
    struct Case {
        const char* user;
        const char* password;
        int code;
        const char* text;
    };
    // Carol has an account on the server, so her 403 comes from the wrong password and not from an
    // unknown user.
    const Case cases[] = {{"alice", kAlicePw, 200, "OK"}, {"carol", "not-carols", 403, "Forbidden"}};
    for (const auto& c : cases) {
        // Taken anew for each case, else the second wait would find the 200 of the first
        // registration.
        size_t from = win.events.size();
        int acc = -1;
        ASSERT_EQ(api.Register(kam->server().c_str(), c.user, c.password, &acc), 0) << c.user;
        int i = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventRegState; }, 5000, from);
        ASSERT_GE(i, 0) << c.user;
        EXPECT_EQ(win.events[i].AccId, acc);
        EXPECT_EQ(win.events[i].Code, c.code) << c.user;
        EXPECT_EQ(EventWindow::Text(win.events[i]), c.text);
        EXPECT_EQ(api.Logout(acc), 0);
    }
}

TEST_F(SipCalls, EmptyPasswordRegistersNothing) {
    // Logging is on because the sent messages are visible only as log records.
    Init(true);
    size_t from = win.events.size();
    int acc = -1;
    ASSERT_EQ(api.Register(kam->server().c_str(), "alice", "", &acc), 0);
    EXPECT_GE(acc, 0);
    // A registration would have been sent at once; let the loop turn a few
    // times and look for any REGISTER or registration state.
    int sentinel = -1;
    // An absence cannot be waited for, so a second account marks the time: bob's wrong password
    // still gives a registration state. Once that has come, a REGISTER for alice, asked for
    // earlier, would be among the records too.
    ASSERT_EQ(api.Register(kam->server().c_str(), "bob", "wrong", &sentinel), 0);
    ASSERT_GE(win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventRegState; }, 5000, from), 0);
    for (size_t i = from; i < win.events.size(); ++i) {
        const auto& r = win.events[i];
        if (r.Type == pjsip_vr::SipEventRegState) {
            EXPECT_EQ(r.AccId, sentinel);
        }
        // Bob's own messages do not contain this address, so they do not disturb the search.
        if (r.Type == pjsip_vr::SipEventLog) {
            EXPECT_EQ(EventWindow::Text(r).find("sip:alice@"), std::string::npos);
        }
    }
}

TEST_F(SipCalls, UnsafeTextsAreRefused) {
    Init();
    struct Case {
        std::string server, user, password;
    };
    // Each case spoils one text and keeps the other two good. Three hold control characters: CR LF
    // in the server, which would begin a new SIP header line, LF in the user, and the byte 1 in
    // the password. The fourth has a server name of 300 characters.
    const Case cases[] = {
        {kam->server() + "\r\nX-Evil: 1", "alice", kAlicePw},
        {kam->server(), "ali\nce", kAlicePw},
        {kam->server(), "alice", std::string("pw\x01", 3)},
        {kam->server(), std::string(300, 'a'), kAlicePw},
    };
    for (const auto& c : cases) {
        size_t from = win.events.size();
        int acc = -1;
        EXPECT_NE(api.Register(c.server.c_str(), c.user.c_str(), c.password.c_str(), &acc), 0);
        int i = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventError; }, 2000, from);
        ASSERT_GE(i, 0);
        // rfind with position 0 looks only at the start, so this asks for the prefix and leaves
        // the reason after it open.
        EXPECT_EQ(EventWindow::Text(win.events[i]).rfind("Error adding account > ", 0), 0u);
    }
}

TEST_F(SipCalls, OutgoingCallToAnsweringFarEnd) {
    Init();
    int acc = RegisterAlice();
    std::string uri = "sip:ringer@" + kam->server();
    // Both marks are taken before the call: one for the window's events, the other for the
    // ringer's output.
    size_t from = win.events.size();
    size_t farFrom = ringer->proc().LineCount();
    ASSERT_EQ(api.MakeCall(acc, uri.c_str()), 0);
    ASSERT_GE(ringer->proc().WaitLine("Incoming call", 5000, farFrom), 0) << ringer->proc().Output();
    ASSERT_GE(win.WaitEvent([](auto& r) { return IsState(r, "EARLY"); }, 3000, from), 0);
    // The ringer accepts only after EARLY has been seen, so the order of states checked at the end
    // does not depend on how fast it answers.
    ringer->Command("/accept");
    int out = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventCallOut; }, 2000, from);
    ASSERT_GE(out, 0);
    EXPECT_EQ(EventWindow::Text(win.events[out]), uri);
    int media = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventMediaState; }, 8000, from);
    ASSERT_GE(media, 0);
    // MakeCall returns only a status, so the call's id is taken from an event.
    int call = win.events[media].CallId;
    EXPECT_EQ(win.events[media].Code, 1);
    ASSERT_TRUE(win.Wait([&] { return Find(call, "CONFIRMED") != nullptr; }, 5000));
    // Code is not one kind of number. CALLING, CONNECTING and CONFIRMED carry the state's own
    // number (1, 4 and 5), while EARLY and DISCONNCTD carry a SIP status, here 180 and 200.
    const SipEventRecord* calling = Find(call, "CALLING");
    ASSERT_NE(calling, nullptr);
    EXPECT_EQ(calling->Code, 1);
    EXPECT_EQ(calling->AccId, acc);
    const SipEventRecord* early = Find(call, "EARLY");
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->Code, 180);
    const SipEventRecord* connecting = Find(call, "CONNECTING");
    ASSERT_NE(connecting, nullptr);
    EXPECT_EQ(connecting->Code, 4);
    EXPECT_EQ(Find(call, "CONFIRMED")->Code, 5);
    // Find gave only the first EARLY, so all of them are looked at here: a 100 Trying must not be
    // reported as ringing.
    for (auto& r : win.events)
        if (IsState(r, "EARLY")) {
            EXPECT_NE(r.Code, 100);
        }
    ASSERT_EQ(api.HangUp(acc, call, 0), 0);
    ASSERT_TRUE(win.Wait([&] { return Find(call, "DISCONNCTD") != nullptr; }, 3000));
    EXPECT_EQ(Find(call, "DISCONNCTD")->Code, 200);
    std::vector<std::string> want{"CALLING", "EARLY", "CONNECTING", "CONFIRMED", "DISCONNCTD"};
    auto got = States(call);
    // Several provisional responses give several EARLY events.
    got.erase(std::unique(got.begin(), got.end()), got.end());
    EXPECT_EQ(got, want);
    // The far end saw the call end.
    EXPECT_GE(ringer->proc().WaitLine("session closed", 3000, farFrom), 0) << ringer->proc().Output();
}

TEST_F(SipCalls, BusyFarEndGives486) {
    Init();
    int acc = RegisterAlice();
    size_t from = win.events.size();
    size_t busyFrom = ringer->proc().LineCount();
    ASSERT_EQ(api.MakeCall(acc, ("sip:ringer@" + kam->server()).c_str()), 0);
    // The ringer has to have the call before it can reject it; its /hangup on a ringing call is
    // what sends the 486.
    ASSERT_GE(ringer->proc().WaitLine("Incoming call", 5000, busyFrom), 0) << ringer->proc().Output();
    ringer->Command("/hangup");
    int i = win.WaitEvent([](auto& r) { return IsState(r, "DISCONNCTD"); }, 8000, from);
    ASSERT_GE(i, 0) << ringer->proc().Output();
    EXPECT_EQ(win.events[i].Code, 486);
}

TEST_F(SipCalls, FailingMakeCallGivesErrorThenCallOut) {
    Init();
    struct Case {
        int acc;
        std::string uri;
    };
    // The first case has a good address but an account id that was never given out; the other two
    // have an existing account and an address that is no SIP URI or holds a line break.
    const Case cases[] = {{7, "sip:bob@" + kam->server()}, {0, "not a sip uri"}, {0, "sip:bob@host\r\nX: y"}};
    int acc = -1;
    ASSERT_EQ(api.Register(kam->server().c_str(), "alice", "", &acc), 0);
    // The cases name account 0, so the registration must have given exactly that id.
    ASSERT_EQ(acc, 0);
    for (const auto& c : cases) {
        size_t from = win.events.size();
        EXPECT_NE(api.MakeCall(c.acc, c.uri.c_str()), 0) << c.uri;
        // A failed call posts two records, which are then checked by position: the error at `from`
        // and the CallOut right after it.
        ASSERT_TRUE(win.Wait([&] { return win.events.size() >= from + 2; }, 2000));
        const auto& err = win.events[from];
        const auto& out = win.events[from + 1];
        EXPECT_EQ(err.Type, pjsip_vr::SipEventError);
        EXPECT_EQ(EventWindow::Text(err).rfind("Error making call > ", 0), 0u) << EventWindow::Text(err);
        EXPECT_NE(err.CallId, 0);
        EXPECT_EQ(out.Type, pjsip_vr::SipEventCallOut);
        // The account id comes back as it was passed in, even the unknown 7.
        EXPECT_EQ(out.AccId, c.acc);
        // Matters for the third case: its CR must not come back in the event's text.
        EXPECT_EQ(EventWindow::Text(out).find('\r'), std::string::npos);
    }
}

TEST_F(SipCalls, IncomingCallAnsweredWithDtmfBothWays) {
    Init();
    int acc = RegisterAlice();
    // The marks come after the registration, so only this call's events and bob's output for it
    // are searched.
    size_t from = win.events.size();
    size_t bobFrom = bob->proc().LineCount();
    bob->Command("/dial sip:alice@" + kam->server());
    int in = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventIncomingCall; }, 8000, from);
    ASSERT_GE(in, 0) << bob->proc().Output();
    int call = win.events[in].CallId;
    EXPECT_EQ(win.events[in].AccId, acc);
    std::string remote = EventWindow::Text(win.events[in]);
    EXPECT_NE(remote.find("<sip:bob@127.0.0.1"), std::string::npos) << remote;
    // Nothing may follow the address in angle brackets, such as a tag parameter.
    EXPECT_EQ(remote.back(), '>');
    ASSERT_EQ(api.Answer(acc, call, 200), 0);
    ASSERT_TRUE(win.Wait([&] { return Find(call, "CONFIRMED") != nullptr; }, 5000));
    int media = win.WaitEvent([&](auto& r) { return r.Type == pjsip_vr::SipEventMediaState && r.CallId == call; },
                              3000, from);
    ASSERT_GE(media, 0);
    EXPECT_EQ(win.events[media].Code, 1);
    EXPECT_EQ(Find(call, "CONNECTING")->Code, 4);

    // The far end's RTP (50 packets a second) wakes no thread as it
    // arrives: the media clock reads it before its ticks, and the SIP
    // worker sleeps on.
    const long before = threadcounts::SwitchesOf(getpid(), "sip-worker");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(threadcounts::SwitchesOf(getpid(), "sip-worker") - before, 20);

    // Ours to the far end.
    ASSERT_EQ(api.SendDtmf("7#"), 0);
    EXPECT_GE(bob->proc().WaitLine("received event: '#' (end=1)", 5000, bobFrom), 0) << bob->proc().Output();
    // The far end's to us, once per digit.
    size_t dtmfFrom = win.events.size();
    // The # is typed only after the 7 has been reported, so that the two key presses cannot run
    // together.
    bob->Type("7");
    ASSERT_GE(win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventDtmf; }, 5000, dtmfFrom), 0);
    bob->Type("#");
    ASSERT_TRUE(win.Wait(
        [&] {
            int n = 0;
            for (size_t i = dtmfFrom; i < win.events.size(); ++i) n += win.events[i].Type == pjsip_vr::SipEventDtmf;
            return n >= 2;
        },
        5000));
    // Collects every digit event instead of stopping at two, so a digit reported twice by then
    // would show as an extra entry. Code is the character's ASCII value: 55 is '7' and 35 is '#'.
    std::vector<int> digits;
    for (size_t i = dtmfFrom; i < win.events.size(); ++i)
        if (win.events[i].Type == pjsip_vr::SipEventDtmf) {
            digits.push_back(win.events[i].Code);
            EXPECT_EQ(win.events[i].CallId, call);
        }
    EXPECT_EQ(digits, (std::vector<int>{55, 35}));

    // The far end hangs up.
    bob->Command("/hangup");
    // The id is compared as well, so that only the end of this call counts.
    int disc = win.WaitEvent([&](auto& r) { return IsState(r, "DISCONNCTD") && r.CallId == call; }, 5000, from);
    ASSERT_GE(disc, 0);
    EXPECT_EQ(win.events[disc].Code, 200);
}

TEST_F(SipCalls, NothingIsPostedAfterShutdown) {
    // With logging on, the messages that arrive or go out would give events too, so the silence
    // checked below covers more than call states.
    Init(true);
    int acc = RegisterAlice();
    ASSERT_EQ(api.MakeCall(acc, ("sip:bob@" + kam->server()).c_str()), 0);
    // Shuts down while the call is still being set up, with answers from the far end on their way.
    EXPECT_EQ(api.Shutdown(), 0);
    // The shutdown has been done here, so TearDown must not do it again.
    inited = false;
    // What was posted before the shutdown returned is in the queue now.
    plat::DispatchPosted();
    // Counted after the queue has been emptied: records posted before Shutdown returned are
    // allowed. The wait that follows has a stop that never comes true, so it pumps for its full
    // 300 ms and would let in later ones.
    size_t n = win.events.size();
    // Responses to the call still arrive at the old port for a while.
    win.Wait([] { return false; }, 300);
    EXPECT_EQ(win.events.size(), n);
}

}  // namespace

namespace {

// Each way a call ends before or after it was answered, and the status the
// DISCONNCTD event carries.
// A call that comes while the library has no account to take it is refused
// at once with 480, and nothing is posted for it. Once there are accounts,
// a call goes to the one of its user, else to the one added last.
TEST_F(SipCalls, ACallWithNoAccountToTakeItIsRefusedWith480) {
    Init();
    size_t from = win.events.size();
    size_t farFrom = bob->proc().LineCount();
    // Dials the library's own port, past kamailio, which knows no alice at this moment.
    bob->Command("/dial sip:alice@127.0.0.1:" + std::to_string(sipPort));
    EXPECT_GE(bob->proc().WaitLine("480 Temporarily Unavailable", 5000, farFrom), 0) << bob->proc().Output();
    // No waiting is needed: bob has already printed the 480, so an event for the call would have
    // been posted by now. A negative index means none was found.
    EXPECT_LT(win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventIncomingCall; }, 0, from), 0);
    // The result does not matter; this only lets bob finish the call before he dials again.
    bob->proc().WaitLine("session closed", 3000, farFrom);

    int alice = -1, carol = -1;  // (no password: nothing is registered)
    // The order counts: carol is added last and so becomes the account for unknown users, while
    // alice, not being last, can only be chosen by her name.
    ASSERT_EQ(api.Register(kam->server().c_str(), "alice", "", &alice), 0);
    ASSERT_EQ(api.Register(kam->server().c_str(), "carol", "", &carol), 0);
    // "nobody" matches neither account, so that call must arrive with carol's id.
    for (auto [user, acc] : {std::pair{"alice", alice}, std::pair{"nobody", carol}}) {
        SCOPED_TRACE(user);
        from = win.events.size();
        farFrom = bob->proc().LineCount();
        bob->Command(std::string("/dial sip:") + user + "@127.0.0.1:" + std::to_string(sipPort));
        int in = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventIncomingCall; }, 5000, from);
        ASSERT_GE(in, 0) << bob->proc().Output();
        EXPECT_EQ(win.events[in].AccId, acc);
        // Ends the call so that bob is free for the next round.
        ASSERT_EQ(api.HangUp(acc, win.events[in].CallId, 0), 0);
        EXPECT_GE(bob->proc().WaitLine("session closed", 3000, farFrom), 0) << bob->proc().Output();
    }
}

// An offer is taken when it has an audio codec of ours besides the
// telephone events; else the call is refused with 488 and nothing is
// posted. The INVITEs come straight from a socket of the test.
TEST_F(SipCalls, AnOfferWithoutAnAudioCodecOfOursIsRefusedWith488) {
    Init();
    int acc = -1;  // (no password: nothing is registered)
    ASSERT_EQ(api.Register(kam->server().c_str(), "alice", "", &acc), 0);
    int farPort = 0;
    const int sock = testnet::BindLoopbackUdp(farPort);
    ASSERT_GE(sock, 0);
    const std::string myPort = std::to_string(farPort);
    sockaddr_in lib = testnet::LoopbackAddress(sipPort);
    struct Case {
        const char* formats;  // of the m line
        const char* rtpmaps;
        int reply;            // the final or first provisional answer
    };
    // The first two offer PCMU, with and without telephone events, and must ring. The third has
    // only telephone events, and the fourth adds G722, which is not among the library's codecs;
    // both must get 488.
    const Case cases[] = {
        {"0 101", "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n", 180},
        {"0", "a=rtpmap:0 PCMU/8000\r\n", 180},
        {"101", "a=rtpmap:101 telephone-event/8000\r\n", 488},
        {"9 101", "a=rtpmap:9 G722/8000\r\na=rtpmap:101 telephone-event/8000\r\n", 488},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formats);
        const size_t from = win.events.size();
        // Serves as branch, tag and Call-ID. It has to be new for each case, or the library could
        // take the INVITE for a repeat of the one before.
        const std::string id = "offer" + std::to_string(++n);
        const std::string sdp = std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n") +
                                "m=audio 40000 RTP/AVP " + c.formats + "\r\n" + c.rtpmaps;
        // Content-Length is counted from the finished SDP, because the library reads the body by
        // it.
        const std::string invite =
            "INVITE sip:alice@127.0.0.1:" + std::to_string(sipPort) + " SIP/2.0\r\n" +
            "Via: SIP/2.0/UDP 127.0.0.1:" + myPort + ";branch=z9hG4bK" + id + ";rport\r\n" +
            "Max-Forwards: 70\r\nFrom: <sip:dave@127.0.0.1>;tag=" + id + "\r\nTo: <sip:alice@127.0.0.1>\r\n" +
            "Call-ID: " + id + "@127.0.0.1\r\nCSeq: 1 INVITE\r\nContact: <sip:dave@127.0.0.1:" + myPort + ">\r\n" +
            "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        ASSERT_EQ(sendto(sock, invite.data(), invite.size(), 0, reinterpret_cast<sockaddr*>(&lib), sizeof lib),
                  static_cast<ssize_t>(invite.size()));
        // The first answer above 100 Trying.
        int code = 0;
        // Waits in steps of 100 ms until an answer of this case has come or 5 seconds are over;
        // code then stays 0 and fails the comparison.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!code && std::chrono::steady_clock::now() < until) {
            pollfd p{sock, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t got = recv(sock, buf, sizeof buf, 0);
            const std::string reply(buf, got > 0 ? static_cast<size_t>(got) : 0);
            // The test sends no ACK, so a 488 of an earlier case may be repeated on this socket.
            // The Call-ID keeps it from counting for the current case.
            if (reply.rfind("SIP/2.0 ", 0) == 0 && reply.find("Call-ID: " + id) != std::string::npos) {
                // "SIP/2.0 " has 8 characters, so the number starts there: "SIP/2.0 488 ..." gives
                // 488. A 100 is passed over and the loop goes on.
                const int c3 = std::atoi(reply.c_str() + 8);
                if (c3 > 100) code = c3;
            }
        }
        EXPECT_EQ(code, c.reply);
        // A ringing call's event may still be on its way and gets 3 seconds. After a 488 the
        // outcome is settled, so the queue is only looked at once.
        const int in = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventIncomingCall; },
                                     c.reply == 180 ? 3000 : 0, from);
        EXPECT_EQ(in >= 0, c.reply == 180);
        // Only an accepted offer leaves a call to end.
        if (in >= 0) api.HangUp(acc, win.events[in].CallId, 0);
    }
    close(sock);
}

// A far end's 183 with SDP starts the call's media before the answer (its
// ringback is heard): the media state comes at once. The far end is a
// socket of the test.
TEST_F(SipCalls, EarlyMediaOfA183StartsTheCallsAudio) {
    Init();
    int acc = -1;  // (no password: nothing is registered)
    ASSERT_EQ(api.Register(kam->server().c_str(), "alice", "", &acc), 0);
    int farPort = 0;
    const int sock = testnet::BindLoopbackUdp(farPort);
    ASSERT_GE(sock, 0);
    const size_t from = win.events.size();
    ASSERT_EQ(api.MakeCall(acc, ("sip:dave@127.0.0.1:" + std::to_string(farPort)).c_str()), 0);
    // Filled with the sender of the INVITE, which is where the 183 has to go.
    sockaddr_in lib{};
    const std::string invite =
        testnet::ReceiveDatagram(sock, [](const std::string& m) { return m.rfind("INVITE ", 0) == 0; }, 5000, &lib);
    ASSERT_FALSE(invite.empty()) << "no INVITE came";
    // Gives the whole header line with its name but without line breaks, or an empty text. The
    // search starts at the line break before the name, so the name is not found in the middle of a
    // line.
    auto header = [&](const char* name) {
        const size_t at = invite.find(std::string("\r\n") + name + ":");
        if (at == std::string::npos) return std::string();
        return invite.substr(at + 2, invite.find("\r\n", at + 2) - at - 2);
    };
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 40002 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
    // Via, From, Call-ID and CSeq are copied from the INVITE, because the library matches the
    // answer to its call by them. To gets a tag, which makes this an early dialog.
    const std::string progress = "SIP/2.0 183 Session Progress\r\n" + header("Via") + "\r\n" + header("From") +
                                 "\r\n" + header("To") + ";tag=far183\r\n" + header("Call-ID") + "\r\n" +
                                 header("CSeq") + "\r\nContact: <sip:dave@127.0.0.1:" +
                                 std::to_string(farPort) +
                                 ">\r\nContent-Type: application/sdp\r\nContent-Length: " +
                                 std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    ASSERT_EQ(sendto(sock, progress.data(), progress.size(), 0, reinterpret_cast<sockaddr*>(&lib), sizeof lib),
              static_cast<ssize_t>(progress.size()));
    const int early = win.WaitEvent([](auto& r) { return IsState(r, "EARLY"); }, 3000, from);
    ASSERT_GE(early, 0);
    EXPECT_EQ(win.events[early].Code, 183);
    // Searched from before the call, since the media state may come before or after the EARLY
    // event.
    const int media = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventMediaState; }, 3000, from);
    ASSERT_GE(media, 0) << "the early media did not start";
    EXPECT_EQ(win.events[media].Code, 1);
    api.HangUp(acc, win.events[early].CallId, 0);
    close(sock);
}

TEST_F(SipCalls, HangUpCodesBeforeAndAfterAnswer) {
    // Logging is on for the disconnection line that each case looks for.
    Init(true);
    int acc = RegisterAlice();
    struct Case {
        const char* name;
        bool outgoing;      // we call the ringing far end; else bob calls us
        int answerFirst;    // our answer before hanging up (incoming), 0 none
        int hangupCode;     // our hang-up code
        int wantCode;       // the status of DISCONNCTD
        const char* reason; // its text in the log line of the disconnection
        const char* farEndSees;
    };
    // A hang-up code of 0 leaves the status to the library: 487 for its own unanswered call, 603
    // for an incoming call not yet answered, even after a 180, and 200 once the call is up. A code
    // given, such as 486, is used as it is.
    const Case cases[] = {
        {"cancel unanswered outgoing", true, 0, 0, 487, "Request Terminated", "session closed"},
        {"decline unanswered incoming", false, 0, 0, 603, "Decline", "603 Decline"},
        {"reject incoming with 486", false, 0, 486, 486, "Busy Here", "486 Busy Here"},
        {"ring then hang up", false, 180, 0, 603, "Decline", "603 Decline"},
        {"answered incoming, our BYE", false, 200, 0, 200, "Normal call clearing", "session closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t from = win.events.size();
        Baresip* far = c.outgoing ? ringer : bob;
        size_t farFrom = far->proc().LineCount();
        int call = -1;
        if (c.outgoing) {
            ASSERT_EQ(api.MakeCall(acc, ("sip:ringer@" + kam->server()).c_str()), 0);
            // Hanging up only after the far end rings makes sure that there is a call to cancel
            // there.
            ASSERT_GE(far->proc().WaitLine("Incoming call", 5000, farFrom), 0) << far->proc().Output();
            int i = win.WaitEvent([](auto& r) { return IsState(r, "CALLING"); }, 2000, from);
            ASSERT_GE(i, 0);
            // The id of an outgoing call is known only from its events; CALLING is the first state
            // to carry it.
            call = win.events[i].CallId;
        } else {
            far->Command("/dial sip:alice@" + kam->server());
            int i = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventIncomingCall; }, 5000, from);
            ASSERT_GE(i, 0) << far->proc().Output();
            call = win.events[i].CallId;
            if (c.answerFirst) {
                ASSERT_EQ(api.Answer(acc, call, c.answerFirst), 0);
                // Hanging up waits for the state that the answer leads to, else the 200 case could
                // end before the call is up and would not test the BYE.
                const char* state = c.answerFirst == 200 ? "CONFIRMED" : "EARLY";
                int j = win.WaitEvent([&](auto& r) { return IsState(r, state) && r.CallId == call; }, 5000, from);
                ASSERT_GE(j, 0);
                if (c.answerFirst == 180) {
                    EXPECT_EQ(win.events[j].Code, 180);
                    EXPECT_GE(far->proc().WaitLine("180 Ringing", 3000, farFrom), 0);
                }
            }
        }
        ASSERT_EQ(api.HangUp(acc, call, c.hangupCode), 0);
        int d = win.WaitEvent([&](auto& r) { return IsState(r, "DISCONNCTD") && r.CallId == call; }, 3000, from);
        ASSERT_GE(d, 0);
        EXPECT_EQ(win.events[d].Code, c.wantCode);
        // For the declined call, with id 0, this gives "Call 0 is DISCONNECTED [reason=603
        // (Decline)]". The log spells the state in full, unlike the event.
        const std::string line = "Call " + std::to_string(call) + " is DISCONNECTED [reason=" +
                                 std::to_string(c.wantCode) + " (" + c.reason + ")]";
        // The range ends at the DISCONNCTD event, so the log line must have been posted before it.
        EXPECT_TRUE(std::any_of(win.events.begin() + static_cast<std::ptrdiff_t>(from), win.events.begin() + d,
                                [&](auto& r) {
                                    return r.Type == pjsip_vr::SipEventLog &&
                                           EventWindow::Text(r).find(line) != std::string::npos;
                                }))
            << "no log line " << line;
        EXPECT_GE(far->proc().WaitLine(c.farEndSees, 3000, farFrom), 0) << far->proc().Output();
        // The far end is idle again before the next case.
        far->proc().WaitLine("session closed", 3000, farFrom);
    }
}

}  // namespace

namespace {

// Without PJSIP_VR_LOCAL_ADDR the transport starts on the machine's own
// address; a server on the loopback moves it to 127.0.0.1.
TEST_F(SipCalls, LoopbackServerWithoutAnAddressGiven) {
    // Has to happen before Init, so that the library starts without a given address.
    unsetenv("PJSIP_VR_LOCAL_ADDR");
    Init(true);
    int acc = RegisterAlice();
    EXPECT_GE(acc, 0);
    // Both flags are needed: without a logged REGISTER, otherAddress would stay false as well, and
    // only contactOnLoopback shows that one was sent.
    bool contactOnLoopback = false, otherAddress = false;
    for (auto& r : win.events) {
        if (r.Type != pjsip_vr::SipEventLog) continue;
        std::string t = EventWindow::Text(r);
        // Only sent messages that are REGISTERs count; received ones and other requests are passed
        // over.
        if (t.find("TX ") == std::string::npos || t.find("REGISTER sip:") == std::string::npos) continue;
        if (t.find("Contact: <sip:alice@127.0.0.1:") != std::string::npos) contactOnLoopback = true;
        if (t.find("Via: SIP/2.0/UDP 127.0.0.1:") == std::string::npos) otherAddress = true;
    }
    // Put back before the checks, because the environment belongs to the whole process and the
    // later tests rely on it.
    setenv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1", 1);
    EXPECT_TRUE(contactOnLoopback);
    EXPECT_FALSE(otherAddress);
}

}  // namespace

namespace {

TEST_F(SipCalls, FarEndCancelsBeforeAnswer) {
    Init();
    RegisterAlice();
    size_t from = win.events.size();
    bob->Command("/dial sip:alice@" + kam->server());
    int in = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventIncomingCall; }, 5000, from);
    ASSERT_GE(in, 0) << bob->proc().Output();
    int call = win.events[in].CallId;
    // Bob gives up while the call is still ringing here, so the library receives a CANCEL and not
    // a BYE; the call then ends with 487 instead of 200.
    bob->Command("/hangup");
    int d = win.WaitEvent([&](auto& r) { return IsState(r, "DISCONNCTD") && r.CallId == call; }, 5000, from);
    ASSERT_GE(d, 0);
    EXPECT_EQ(win.events[d].Code, 487);
    // The call id is free again: answering it now fails with an error event.
    size_t n = win.events.size();
    // The call's end has been reported, so its id no longer stands for a call and Answer must
    // return a failure as well as post the error.
    EXPECT_NE(api.Answer(0, call, 200), 0);
    int e = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventError; }, 2000, n);
    ASSERT_GE(e, 0);
    EXPECT_EQ(EventWindow::Text(win.events[e]).rfind("Error in pjsua_call_answer() > ", 0), 0u);
}

}  // namespace
