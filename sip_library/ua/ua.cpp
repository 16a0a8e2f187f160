#include "sip_library/ua/ua.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>

#include <new>
#include <optional>

#include <re.h>

#include "platform/core/signal_stack.h"
#include "sip_library/ua/descriptors.h"
#include "sip_library/ua/media_dev.h"
#include "sip_library/ua/stream.h"

namespace ua {

namespace {

constexpr const char* kSender = "ua_core";
constexpr int kTelevPt = 101;
constexpr const char* kHdrs = "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, INFO\r\n";

struct Ctx {
    int id;
    unsigned gen;
};

// An account's credentials as a libre object. The account, its REGISTER
// client and its calls' sessions each hold a reference, so that an
// un-REGISTER or a BYE challenged after the account went answers the
// challenge as the REGISTER did. Each one that lives on after its account
// is an end still to come (Core::ends).
struct Creds {
    std::vector<Credential> list;
    unsigned period = 0;    // the library's start it belongs to (Core::endsPeriod)
    bool released = false;  // its account let it go
    unsigned ticket = 0;    // while released and held: its entry in Core::endsOpen
};

struct Account {
    bool used = false;
    unsigned gen = 0;
    Ctx* ctx = nullptr;
    Creds* creds = nullptr;
    AccountConfig cfg;
    std::string user, host;
    sipreg* reg = nullptr;
    tmr retry{};
    bool retryFirst = true;
    int status = 0;
    std::string text;
    bool online = false;
    int expires = 0;
};

struct Call {
    bool used = false;
    unsigned gen = 0;
    Ctx* ctx = nullptr;
    int accId = -1;
    Role role = ROLE_UAC;
    int state = INV_NULL;
    int lastStatus = 0;
    std::string lastText;
    std::string localInfo, remoteInfo;
    sipsess* sess = nullptr;
    sdp_session* sdp = nullptr;
    sdp_media* sdpm = nullptr;
    struct rtp_sock* rtp = nullptr;
    unsigned rtpContext = 0;  // the media clock's libre context the RTP socket was given to (0: none yet)
    bool rtpAttached = false;  // and it is in that context's loop (else left out)
    std::shared_ptr<Stream> stream;
    int slot = -1;
    int mediaStatus = MEDIA_NONE;
    std::string mediaKey;  // what the media was last set up with
};

enum class State { None, Created, Inited, Running };

// A call's RTP socket that waits for the media clock's thread to take it
// out of the loop of `context` and release it.
struct ClockRelease {
    struct rtp_sock* rtp;
    unsigned context;
};

struct Core {
    pthread_mutex_t mu;
    State state = State::None;
    Config cfg;
    LogConfig log;
    MediaConfig media;
    dnsc* dns = nullptr;
    sip* stack = nullptr;
    sipsess_sock* sock = nullptr;
    mqueue* wake = nullptr;
    sa laddr{};
    bool transport = false;
    Account accs[kMaxAccounts];
    int defaultAcc = -1;
    Call calls[kMaxCalls];
    std::vector<Module> modules;
    std::vector<std::unique_ptr<Ctx>> ctxs;
    std::vector<void*> reap;  // libre objects released on the next loop turn
    tmr reapTmr{};
    std::thread worker;
    std::thread::id workerId;  // while the worker runs
    std::atomic<bool> workerRunning{false};
    MediaClock clock;
    bool nullSound = true;
    int captureDev = -1, playbackDev = -2;
    std::vector<ClockRelease> clockReleases;
    std::atomic<bool> releasesWaiting{false};
    // Ends still to come: credentials alive after their account (an
    // un-REGISTER or a BYE waiting for its final answer).
    // What outlives its start (a leak of libre's) is not waited for again.
    std::mutex endsMu;
    std::condition_variable endsCv;
    int ends = 0;
    unsigned endsPeriod = 0;
    // The released credentials still held, by ticket: the ends of one
    // account let go (AccDel).
    std::set<unsigned> endsOpen;
    unsigned nextTicket = 0;
};

Core& C() {
    static Core* core = [] {
        auto* c = new Core;
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&c->mu, &a);
        pthread_mutexattr_destroy(&a);
        return c;
    }();
    return *core;
}

Ctx* NewCtx(int id, unsigned gen) {
    auto p = std::make_unique<Ctx>(Ctx{id, gen});
    Ctx* raw = p.get();
    C().ctxs.push_back(std::move(p));
    return raw;
}

Call* CallOf(void* arg) {
    auto* ctx = static_cast<Ctx*>(arg);
    if (!ctx || ctx->id < 0 || ctx->id >= kMaxCalls) return nullptr;
    Call& c = C().calls[ctx->id];
    return c.used && c.gen == ctx->gen ? &c : nullptr;
}

Account* AccOf(void* arg) {
    auto* ctx = static_cast<Ctx*>(arg);
    if (!ctx || ctx->id < 0 || ctx->id >= kMaxAccounts) return nullptr;
    Account& a = C().accs[ctx->id];
    return a.used && a.gen == ctx->gen ? &a : nullptr;
}

int IdOf(const Call& c) { return static_cast<int>(&c - C().calls); }
int IdOf(const Account& a) { return static_cast<int>(&a - C().accs); }

void ReapNow(void*) {
    std::vector<void*> v;
    v.swap(C().reap);
    for (void* p : v) mem_deref(p);
}

void Reap(void* obj) {
    if (!obj) return;
    C().reap.push_back(obj);
    tmr_start(&C().reapTmr, 0, ReapNow, nullptr);
}

// Gives the calling thread's libre loop room for every descriptor the
// process may hold (libre's default is 1,024); before its first socket.
void SizeLoop(const char* which) {
    if (int err = fd_setsize(DescriptorLimit())) Log(1, kSender, "%s: loop not sized (error %d)", which, err);
}

// ---- credentials ------------------------------------------------------------

void CredsDestructor(void* arg) {
    auto* cr = static_cast<Creds*>(arg);
    if (cr->released) {
        Core& c = C();
        std::lock_guard<std::mutex> lock(c.endsMu);
        if (cr->period == c.endsPeriod) --c.ends;
        c.endsOpen.erase(cr->ticket);
        c.endsCv.notify_all();
    }
    cr->~Creds();
}

Creds* NewCreds(const std::vector<Credential>& list) {
    void* mem = mem_zalloc(sizeof(Creds), CredsDestructor);
    if (!mem) return nullptr;
    auto* cr = new (mem) Creds;
    cr->list = list;
    std::lock_guard<std::mutex> lock(C().endsMu);
    cr->period = C().endsPeriod;
    return cr;
}

// The library's start is over: nothing of it is waited for any more.
void EndPeriod() {
    Core& c = C();
    std::lock_guard<std::mutex> lock(c.endsMu);
    ++c.endsPeriod;
    c.ends = 0;
    c.endsOpen.clear();
    c.endsCv.notify_all();
}

// The account lets its credentials go: what still holds them (an
// un-REGISTER, a call's BYE) is an end to wait for.
unsigned ReleaseCreds(Account& acc) {
    if (!acc.creds) return 0;
    unsigned ticket = 0;
    {
        Core& c = C();
        std::lock_guard<std::mutex> lock(c.endsMu);
        if (acc.creds->period == c.endsPeriod) {
            ++c.ends;
            ticket = ++c.nextTicket;
            if (ticket == 0) ticket = ++c.nextTicket;
            acc.creds->ticket = ticket;
            c.endsOpen.insert(ticket);
        }
    }
    acc.creds->released = true;
    acc.creds = static_cast<Creds*>(mem_deref(acc.creds));
    return ticket;
}

int AuthHandler(char** user, char** pass, const char* realm, void* arg) {
    auto* cr = static_cast<Creds*>(arg);
    if (!cr) return EAUTH;
    for (auto& c : cr->list) {
        if (c.realm == "*" || (realm && c.realm == realm)) {
            int err = str_dup(user, c.username.c_str());
            if (!err) err = str_dup(pass, c.data.c_str());
            return err;
        }
    }
    return EAUTH;
}

std::string Pl(const pl& p) { return std::string(p.p ? p.p : "", p.l); }

bool ParseSipUri(const std::string& s, uri* out) {
    pl p;
    pl_set_str(&p, s.c_str());
    uri u{};
    if (uri_decode(&u, &p)) return false;
    if (pl_strcasecmp(&u.scheme, "sip") != 0) return false;
    if (!u.host.l) return false;
    if (out) *out = u;
    return true;
}

// ---- message logging --------------------------------------------------------

void TraceHandler(bool tx, enum sip_transp tp, const sa* src, const sa* dst, const uint8_t* pkt, size_t len,
                  void*) {
    Core& c = C();
    if (c.modules.empty()) return;
    WireMsg w;
    w.data = reinterpret_cast<const char*>(pkt);
    w.len = static_cast<int>(len);
    w.transport = sip_transp_name(tp);
    const sa* far = tx ? dst : src;
    char addr[64] = {};
    sa_ntop(far, addr, sizeof addr);
    w.addr = addr;
    w.port = sa_port(far);
    mbuf* mb = mbuf_alloc(len);
    sip_msg* msg = nullptr;
    if (mb) {
        mbuf_write_mem(mb, pkt, len);
        mb->pos = 0;
        if (sip_msg_decode(&msg, mb)) msg = nullptr;
    }
    char info[160];
    if (msg && msg->req) {
        std::snprintf(info, sizeof info, "Request msg %.*s/cseq=%u", static_cast<int>(msg->met.l), msg->met.p,
                      msg->cseq.num);
        w.request = true;
    } else if (msg) {
        std::snprintf(info, sizeof info, "Response msg %u/%.*s/cseq=%u", msg->scode,
                      static_cast<int>(msg->cseq.met.l), msg->cseq.met.p, msg->cseq.num);
    } else {
        std::snprintf(info, sizeof info, "Unparsed msg");
        w.request = len > 4 && std::memcmp(pkt, "SIP/", 4) != 0;
    }
    w.info = info;
    mem_deref(msg);
    mem_deref(mb);
    std::vector<Module> mods = c.modules;
    for (auto& m : mods) {
        const auto& h = tx ? (w.request ? m.onTxRequest : m.onTxResponse)
                           : (w.request ? m.onRxRequest : m.onRxResponse);
        if (h && h(w)) break;
    }
}

// ---- media of a call ----------------------------------------------------------

std::vector<const CodecDesc*> OfferCodecs() {
    std::vector<const CodecDesc*> v;
    for (auto& d : CodecTable())
        if (d.priority > 0) v.push_back(&d);
    std::stable_sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->priority > b->priority; });
    return v;
}

// libre's receive handler of a call's RTP socket: on the media clock's
// thread before a tick (ReadCallsRtp), under the core lock, after libre has
// decoded the header and counted the packet for RTCP. Audio goes into the
// stream's jitter buffer; a digit is reported as it is read.
void RtpRecv(const sa*, const rtp_header* hdr, mbuf* mb, void* arg) {
    Call* call = CallOf(arg);
    if (!call || !call->stream) return;
    int digit = call->stream->OnRtp(hdr, mb);
    if (digit && C().cfg.cb.onDtmfDigit) C().cfg.cb.onDtmfDigit(IdOf(*call), digit);
}

// ---- the calls' RTP on the media clock's thread ----------------------------------------
//
// A call's RTP socket is in no thread's loop between ticks, so a packet wakes
// nobody as it arrives. Before each tick the clock's thread reads what waits
// through libre's own loop, run in a libre context of that thread which holds
// the calls' sockets and locks the core's mutex: libre's receive handler
// decodes each packet and counts it for RTCP as for any socket of its loop.
// RTCP itself stays on the SIP worker.

// The clock thread's libre context, made as the thread starts: a number of
// its own for each clock thread, 0 when it could not be made. The context
// goes with its thread.
std::atomic<unsigned> g_clockContext{0};
unsigned g_clockContextsMade = 0;  // (on clock threads only, one after the other)
bool g_clockLoopOpened = false;    // the context's loop has had a socket (and has its own descriptor)

void MakeClockContext() {
    if (re_thread_init() != 0) {
        g_clockContext = 0;
        Log(1, kSender, "Media clock: no libre context for the calls' RTP");
        return;
    }
    re_set_mutex(&C().mu);
    SizeLoop("Media clock");
    g_clockLoopOpened = false;
    g_clockContext = ++g_clockContextsMade;
}

// Puts a call's RTP socket into the clock thread's loop; false (traced)
// when it cannot go in: the socket is then left out of that loop for good.
bool AttachToClock(udp_sock* us, int callId) {
    std::optional<CloseOnExecScope> loopDescriptor;
    if (!g_clockLoopOpened) loopDescriptor.emplace();
    g_clockLoopOpened = true;
    const int err = udp_thread_attach(us);
    if (err) Log(1, kSender, "Call %d: RTP socket left out of the media clock's loop (error %d)", callId, err);
    return err == 0;
}

// On the clock's thread (the core locked): the sockets handed over leave
// this thread's loop, then they close. One of an earlier clock thread's
// loop went with that loop, and so does every one when `context` is 0 (the
// clock has ended).
void ReleaseClockSockets(unsigned context) {
    Core& c = C();
    std::vector<ClockRelease> v;
    v.swap(c.clockReleases);
    c.releasesWaiting = false;
    for (const ClockRelease& r : v) {
        if (context && r.context == context) udp_thread_detach(static_cast<udp_sock*>(rtp_sock(r.rtp)));
        mem_deref(r.rtp);
    }
}

// Releases a call's RTP (its RTP and RTCP sockets), on a thread of the SIP
// worker's loop with the core locked. RTCP is read in this loop and leaves
// it here; an RTP socket that is in the clock's loop is handed to the
// clock, so that no handler of that loop is left on a closed socket.
void ReleaseRtp(struct rtp_sock* rtp, unsigned clockContext) {
    if (!rtp) return;
    if (!clockContext) {
        mem_deref(rtp);
        return;
    }
    Core& c = C();
    udp_thread_detach(static_cast<udp_sock*>(rtcp_sock(rtp)));
    c.clockReleases.push_back(ClockRelease{rtp, clockContext});
    c.releasesWaiting = true;
    c.clock.Wake();
}

void EndReadPass(void*) { re_cancel(); }

// At most so many packets per socket are read before one tick, so that a
// flood cannot hold the clock; the jitter buffer keeps the newest.
constexpr int kMaxReadsPerTick = 64;

void ReadCallsRtp(bool threadStart) {
    if (threadStart) MakeClockContext();
    Core& c = C();
    // A thread that holds the core (one that closes the clock, say) is not
    // waited for: what waits is read at the next tick. Sockets waiting to
    // leave this loop do not wait for the clock's sleep: the step comes
    // again at once.
    if (pthread_mutex_trylock(&c.mu) != 0) {
        if (c.releasesWaiting) c.clock.Wake();
        return;
    }
    const unsigned context = g_clockContext;
    if (!c.clockReleases.empty()) ReleaseClockSockets(context);
    pollfd fds[kMaxCalls * 2];
    nfds_t n = 0;
    for (Call& call : c.calls) {
        if (!call.used || !call.rtp || !context) continue;
        auto* us = static_cast<udp_sock*>(rtp_sock(call.rtp));
        if (call.rtpContext != context) {
            call.rtpContext = context;
            call.rtpAttached = AttachToClock(us, IdOf(call));
        }
        if (!call.rtpAttached) continue;
        for (int af : {AF_INET, AF_INET6}) {
            const int fd = udp_sock_fd(us, af);
            if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
        }
    }
    // Each pass of the loop reads one packet of each socket that has one.
    for (int pass = 0; n > 0 && pass < kMaxReadsPerTick && poll(fds, n, 0) > 0; ++pass) {
        tmr end{};
        tmr_init(&end);
        tmr_start(&end, 0, EndReadPass, nullptr);
        const int err = re_main(nullptr);
        tmr_cancel(&end);
        if (err) break;
    }
    pthread_mutex_unlock(&c.mu);
}

Status MediaCreate(Call& call) {
    Core& c = C();
    const Account& acc = c.accs[call.accId];
    sa ip = c.laddr;
    sa_set_port(&ip, 0);
    uint16_t lo = static_cast<uint16_t>(acc.cfg.rtpPort > 0 ? acc.cfg.rtpPort : 4000);
    uint16_t hi = static_cast<uint16_t>(std::min(65534, lo + 2000));
    int err = rtp_listen(&call.rtp, IPPROTO_UDP, &ip, lo, hi, true, RtpRecv, nullptr, call.ctx);
    if (err) return FromErrno(err);
    for (void* s : {rtp_sock(call.rtp), rtcp_sock(call.rtp)})
        for (int af : {AF_INET, AF_INET6}) {
            const int fd = udp_sock_fd(static_cast<udp_sock*>(s), af);
            if (fd >= 0) SetCloseOnExec(fd);
        }
    // Out of the loop it was opened in: the media clock's thread reads it.
    udp_thread_detach(static_cast<udp_sock*>(rtp_sock(call.rtp)));
    call.rtpContext = 0;
    call.rtpAttached = false;
    err = sdp_session_alloc(&call.sdp, &ip);
    if (!err) err = sdp_media_add(&call.sdpm, call.sdp, "audio", sa_port(rtp_local(call.rtp)), "RTP/AVP");
    if (!err) {
        for (const CodecDesc* d : OfferCodecs()) {
            char pt[8];
            std::snprintf(pt, sizeof pt, "%d", d->pt);
            err = sdp_format_add(nullptr, call.sdpm, false, pt, d->encoding.c_str(), d->rate, 1, nullptr, nullptr,
                                 nullptr, false, d->fmtp.empty() ? nullptr : "%s", d->fmtp.c_str());
            if (err) break;
        }
    }
    if (!err)
        err = sdp_format_add(nullptr, call.sdpm, false, "101", "telephone-event", 8000, 1, nullptr, nullptr,
                             nullptr, false, "0-15");
    if (err) return FromErrno(err);
    rtcp_start(call.rtp, "pjsip_vr", nullptr);
    call.stream = std::make_shared<Stream>("call", Bridge().ClockRate());
    return kSuccess;
}

void MediaDestroy(Call& call) {
    if (call.stream) call.stream->Stop();
    if (call.slot >= 0) Bridge().Remove(call.slot);
    call.slot = -1;
    call.stream.reset();
    ReleaseRtp(call.rtp, call.rtpAttached ? call.rtpContext : 0);
    call.rtp = nullptr;
    call.rtpContext = 0;
    call.rtpAttached = false;
    call.sdp = static_cast<sdp_session*>(mem_deref(call.sdp));
    call.sdpm = nullptr;
    call.mediaStatus = MEDIA_NONE;
    call.mediaKey.clear();
}

// Applies the negotiated SDP; reports the media state when it changed.
void MediaUpdate(Call& call) {
    if (!call.sdpm || !call.stream) return;
    const CodecDesc* chosen = nullptr;
    int rpt = -1;
    const list* rl = sdp_media_format_lst(call.sdpm, false);
    for (le* e = rl ? rl->head : nullptr; e && !chosen; e = e->next) {
        auto* f = static_cast<const sdp_format*>(e->data);
        if (!f->sup || !f->name || strcasecmp(f->name, "telephone-event") == 0) continue;
        for (auto& d : CodecTable())
            if (d.priority > 0 && strcasecmp(d.encoding.c_str(), f->name) == 0 && f->srate == d.rate) {
                chosen = &d;
                rpt = f->pt;
                break;
            }
    }
    const sdp_format* tev = sdp_media_rformat(call.sdpm, "telephone-event");
    const sa* raddr = sdp_media_raddr(call.sdpm);
    int status = MEDIA_ERROR;
    if (chosen && raddr && sa_isset(raddr, SA_ALL)) {
        sdp_dir rdir = sdp_media_rdir(call.sdpm);
        status = (rdir == SDP_SENDONLY || rdir == SDP_INACTIVE) ? MEDIA_REMOTE_HOLD : MEDIA_ACTIVE;
    }
    char key[160];
    char a[64] = {};
    if (raddr) sa_ntop(raddr, a, sizeof a);
    std::snprintf(key, sizeof key, "%d|%s|%d|%d|%d|%d", status, a, raddr ? sa_port(raddr) : 0, rpt,
                  tev ? tev->pt : -1, chosen ? chosen->pt : -1);
    if (call.mediaKey == key) return;
    call.mediaKey = key;
    call.mediaStatus = status;
    if (status == MEDIA_ACTIVE || status == MEDIA_REMOTE_HOLD) {
        CodecDesc d = *chosen;
        d.pt = rpt;
        call.stream->Start(call.rtp, raddr, d, tev ? tev->pt : -1);
        if (call.slot < 0) call.slot = Bridge().Add(call.stream);
        Log(4, kSender, "Call %d: audio %s to %s:%d", IdOf(call), chosen->id.c_str(), a, sa_port(raddr));
    } else {
        call.stream->Stop();
        Log(2, kSender, "Call %d: no usable audio in the SDP", IdOf(call));
    }
    if (C().cfg.cb.onCallMediaState) C().cfg.cb.onCallMediaState(IdOf(call));
}

// ---- call states --------------------------------------------------------------

void SetState(Call& call, int state, const CallEvent& e) {
    call.state = state;
    if (C().cfg.cb.onCallState) C().cfg.cb.onCallState(IdOf(call), e);
}

void FreeCall(Call& call) {
    MediaDestroy(call);
    Reap(call.sess);
    call.sess = nullptr;
    call.used = false;
    call.state = INV_NULL;
    call.accId = -1;
}

// The call has ended with `code`: media goes, DISCONNECTED is reported and
// the call id becomes free.
void Disconnected(Call& call, int code, const std::string& text, const CallEvent& e) {
    if (!call.used || call.state == INV_DISCONNECTED) return;
    call.lastStatus = code;
    call.lastText = text;
    if (call.stream) call.stream->Stop();
    if (call.slot >= 0) Bridge().Remove(call.slot);
    call.slot = -1;
    SetState(call, INV_DISCONNECTED, e);
    FreeCall(call);
}

int OfferHandler(mbuf** descp, const sip_msg* msg, void* arg) {
    Call* call = CallOf(arg);
    if (!call || !call->sdp) return EINVAL;
    if (mbuf_get_left(msg->mb)) {
        int err = sdp_decode(call->sdp, msg->mb, true);
        if (err) return err;
    }
    int err = sdp_encode(descp, call->sdp, false);
    if (!err) MediaUpdate(*call);
    return err;
}

int AnswerHandler(const sip_msg* msg, void* arg) {
    Call* call = CallOf(arg);
    if (!call || !call->sdp) return 0;
    if (!mbuf_get_left(msg->mb)) return 0;
    int err = sdp_decode(call->sdp, msg->mb, false);
    if (err) {
        Log(2, kSender, "Call %d: bad SDP answer (error %d)", IdOf(*call), err);
        return err;
    }
    MediaUpdate(*call);
    return 0;
}

bool IsSdp(const sip_msg* msg) {
    return mbuf_get_left(msg->mb) > 0 && msg_ctype_cmp(&msg->ctyp, "application", "sdp");
}

void ProgressHandler(const sip_msg* msg, void* arg) {
    Call* call = CallOf(arg);
    if (!call || msg->scode <= 100 || msg->scode >= 200) return;
    CallEvent e;
    e.hasMessage = true;
    e.received = true;
    e.statusCode = msg->scode;
    e.hasBody = mbuf_get_left(msg->mb) > 0;
    call->lastStatus = msg->scode;
    call->lastText = Pl(msg->reason);
    SetState(*call, INV_EARLY, e);
    if (call->used && IsSdp(msg) && call->sdp && sdp_decode(call->sdp, msg->mb, false) == 0) MediaUpdate(*call);
}

void EstablishedHandler(const sip_msg* msg, void* arg) {
    Call* call = CallOf(arg);
    if (!call) return;
    CallEvent e;
    e.hasMessage = msg != nullptr;
    e.received = true;
    e.statusCode = msg && !msg->req ? msg->scode : 0;
    if (call->role == ROLE_UAC) {
        call->lastStatus = msg && !msg->req ? msg->scode : 200;
        call->lastText = msg && !msg->req ? Pl(msg->reason) : "OK";
        if (call->state < INV_CONNECTING) SetState(*call, INV_CONNECTING, e);
        if (!call->used) return;
    }
    SetState(*call, INV_CONFIRMED, e);
}

void CloseHandler(int err, const sip_msg* msg, void* arg) {
    Call* call = CallOf(arg);
    if (!call) return;
    int code;
    std::string text;
    if (msg && !msg->req && msg->scode >= 300) {
        code = msg->scode;
        text = Pl(msg->reason);
    } else if (err == ETIMEDOUT) {
        code = 408;
        text = SipReason(408);
    } else if (err == ECONNRESET && call->role == ROLE_UAS && call->state < INV_CONNECTING) {
        code = 487;  // the caller cancelled
        text = SipReason(487);
    } else if (err == 0 || err == ECONNRESET) {
        code = 200;
        text = "Normal call clearing";
    } else {
        code = 500;
        char buf[80];
        std::snprintf(buf, sizeof buf, "%s", std::strerror(err));
        text = buf;
    }
    Log(3, kSender, "Call %d closed by the far end: %d %s", IdOf(*call), code, text.c_str());
    CallEvent e;
    e.hasMessage = msg != nullptr;
    e.received = true;
    e.statusCode = code;
    // libre gives up its session after this handler; release ours later.
    Disconnected(*call, code, text, e);
}

int FindAccountFor(const sip_msg* msg) {
    Core& c = C();
    for (int i = 0; i < kMaxAccounts; ++i)
        if (c.accs[i].used && pl_strcmp(&msg->uri.user, c.accs[i].user.c_str()) == 0) return i;
    if (c.defaultAcc >= 0 && c.accs[c.defaultAcc].used) return c.defaultAcc;
    for (int i = 0; i < kMaxAccounts; ++i)
        if (c.accs[i].used) return i;
    return -1;
}

int FreeCallId() {
    for (int i = 0; i < kMaxCalls; ++i)
        if (!C().calls[i].used) return i;
    return -1;
}

void ConnHandler(const sip_msg* msg, void*) {
    Core& c = C();
    int accId = FindAccountFor(msg);
    if (accId < 0) {
        sip_treply(nullptr, c.stack, msg, 480, "Temporarily Unavailable");
        return;
    }
    int id = FreeCallId();
    if (id < 0) {
        Log(2, kSender, "Incoming call rejected: too many calls");
        sip_treply(nullptr, c.stack, msg, 486, "Busy Here");
        return;
    }
    Call& call = c.calls[id];
    call = Call{};
    call.used = true;
    call.gen = ++c.calls[id].gen + static_cast<unsigned>(c.ctxs.size());
    call.ctx = NewCtx(id, call.gen);
    call.accId = accId;
    call.role = ROLE_UAS;
    call.state = INV_INCOMING;
    const sip_taddr& from = msg->from;
    if (from.dname.l)
        call.remoteInfo = "\"" + Pl(from.dname) + "\" <" + Pl(from.auri) + ">";
    else
        call.remoteInfo = "<" + Pl(from.auri) + ">";
    call.localInfo = "<" + Pl(msg->to.auri) + ">";
    Status st = MediaCreate(call);
    bool ok = st == kSuccess && IsSdp(msg) && sdp_decode(call.sdp, msg->mb, true) == 0;
    if (ok) {
        ok = false;
        const list* rl = sdp_media_format_lst(call.sdpm, false);
        for (le* e = rl ? rl->head : nullptr; e; e = e->next) {
            auto* f = static_cast<const sdp_format*>(e->data);
            if (f->sup && f->name && strcasecmp(f->name, "telephone-event") != 0) ok = true;
        }
    }
    if (!ok) {
        Log(2, kSender, "Incoming call rejected: no offer with a usable codec");
        sip_treply(nullptr, c.stack, msg, 488, "Not Acceptable Here");
        MediaDestroy(call);
        call.used = false;
        return;
    }
    Account& acc = c.accs[accId];
    // The session starts with "180 Ringing" (libre's accept needs a
    // provisional response above 100); answering is the user's choice.
    int err = sipsess_accept(&call.sess, c.sock, msg, 180, "Ringing", acc.user.c_str(), "application/sdp",
                             nullptr, AuthHandler, acc.creds, true, OfferHandler, AnswerHandler,
                             EstablishedHandler, nullptr, nullptr, CloseHandler, call.ctx, "%s", kHdrs);
    if (err) {
        Log(1, kSender, "Incoming call: accept failed (error %d)", err);
        sip_treply(nullptr, c.stack, msg, 500, "Internal Server Error");
        MediaDestroy(call);
        call.used = false;
        return;
    }
    call.state = INV_INCOMING;
    call.lastStatus = 180;
    call.lastText = "Ringing";
    if (c.cfg.cb.onIncomingCall) c.cfg.cb.onIncomingCall(accId, id);
}

// ---- registration --------------------------------------------------------------

void StartRegistration(Account& acc);

RegRetryHook g_retryHook;

void RetryRegistration(void* arg) {
    Account* acc = AccOf(arg);
    if (!acc) return;
    acc->reg = static_cast<sipreg*>(mem_deref(acc->reg));
    StartRegistration(*acc);
}

// The account's own retry schedule: the first retry after the first-retry
// interval, then at the retry interval; 0 retries never.
void ScheduleRetry(Account& acc) {
    unsigned s = acc.retryFirst && acc.cfg.regFirstRetryInterval ? acc.cfg.regFirstRetryInterval
                                                                : acc.cfg.regRetryInterval;
    acc.retryFirst = false;
    if (!s) return;
    std::uint64_t ms = static_cast<std::uint64_t>(s) * 1000;
    if (g_retryHook) ms = g_retryHook(IdOf(acc), ms);
    tmr_start(&acc.retry, ms, RetryRegistration, acc.ctx);
}

void RegResponse(int err, const sip_msg* msg, void* arg) {
    Account* acc = AccOf(arg);
    if (!acc) return;
    if (!err && msg && msg->scode < 200) return;
    int code;
    if (err) {
        code = err == ETIMEDOUT ? 408 : 503;
        acc->text = SipReason(code);
    } else {
        code = msg->scode;
        acc->text = Pl(msg->reason);
    }
    acc->status = code;
    if (code >= 200 && code < 300) {
        acc->expires = msg ? static_cast<int>(pl_u32(&msg->expires)) : 0;
        if (!acc->expires) acc->expires = static_cast<int>(acc->cfg.regTimeout);
        acc->retryFirst = true;
    } else {
        acc->expires = 0;
        // libre's client would try again on its own after half a minute and
        // more; the failed one is let go (after this handler has returned),
        // so that only the account's schedule sends the next REGISTER.
        Reap(acc->reg);
        acc->reg = nullptr;
        ScheduleRetry(*acc);
    }
    Log(3, kSender, "Account %d: registration %d %s", IdOf(*acc), code, acc->text.c_str());
    if (C().cfg.cb.onRegState) C().cfg.cb.onRegState(IdOf(*acc));
}

void StartRegistration(Account& acc) {
    Core& c = C();
    int err = sipreg_register(&acc.reg, c.stack, acc.cfg.regUri.c_str(), acc.cfg.id.c_str(), nullptr,
                              acc.cfg.id.c_str(), acc.cfg.regTimeout, acc.user.c_str(), nullptr, 0, 0,
                              AuthHandler, acc.creds, true, RegResponse, acc.ctx, nullptr, "%s", kHdrs);
    if (err) {
        // Reported as a REGISTER that failed: its account hears of it now,
        // and at each retry that fails the same way.
        Log(1, kSender, "Account %d: REGISTER not sent (error %d)", IdOf(acc), err);
        acc.status = 503;
        acc.text = SipReason(503);
        acc.expires = 0;
        ScheduleRetry(acc);
        if (c.cfg.cb.onRegState) c.cfg.cb.onRegState(IdOf(acc));
    }
}

void WakeHandler(int, void*, void*) {}

void WorkerMain() {
    plat::UseSignalStackOnThisThread();  // a fault here reaches the service's crash filter
    pthread_setname_np(pthread_self(), "sip-worker");
    int err = re_main(nullptr);
    if (err) Log(1, kSender, "SIP loop ended: %d", err);
    C().workerRunning = false;
}

void Wake() {
    if (C().wake) mqueue_push(C().wake, 0, nullptr);
}

std::once_flag g_libreOnce;

// The stack's end (sip_close): its loop has no more to do.
void ExitHandler(void*) { re_cancel(); }

}  // namespace

// ---- lock -------------------------------------------------------------------------

Lock::Lock() { pthread_mutex_lock(&C().mu); }
Lock::~Lock() {
    Wake();
    pthread_mutex_unlock(&C().mu);
}

const char* InvStateName(int state) {
    static const char* names[] = {"NULL", "CALLING", "INCOMING", "EARLY", "CONNECTING", "CONFIRMED", "DISCONNCTD",
                                  "TERMINATED"};
    return state >= 0 && state <= 7 ? names[state] : "??";
}

Conf& Bridge() {
    // Never destroyed: the media clock may still tick while the process ends.
    static Conf* conf = new Conf;
    return *conf;
}

unsigned ClockRate() { return Bridge().ClockRate(); }

// ---- life cycle ---------------------------------------------------------------------

Status Create() {
    Core& c = C();
    std::call_once(g_libreOnce, [&] {
        libre_init();
        re_set_mutex(&c.mu);
        SizeLoop("SIP");
        // Registered from the library, this also runs when it is unloaded.
        std::atexit(Halt);
    });
    Lock lock;
    if (c.state != State::None) return kEInvalidOp;
    c.state = State::Created;
    return kSuccess;
}

Status Init(const Config& cfg, const LogConfig& log, const MediaConfig& media) {
    Core& c = C();
    Lock lock;
    if (c.state != State::Created) return kEInvalidOp;
    c.cfg = cfg;
    c.log = log;
    c.media = media;
    SetLogLevel(log.level);
    SetLogWriter(log.writer);
    if (media.clockRate != 8000 && media.clockRate != 16000) return kENotSup;
    Bridge().Reset();
    Bridge().SetClockRate(media.clockRate);
    sa ns[4];
    uint32_t n = 4;
    char domain[64] = {};
    if (dns_srv_get(domain, sizeof domain, ns, &n) || n == 0) {
        sa_set_str(&ns[0], "127.0.0.1", 53);
        n = 1;
    }
    int err = 0;
    {
        CloseOnExecScope cloexec;  // (the loop's own descriptors among them)
        err = dnsc_alloc(&c.dns, nullptr, ns, n);
        if (!err) err = sip_alloc(&c.stack, c.dns, 32, 32, 32, cfg.userAgent.c_str(), ExitHandler, nullptr);
        if (!err) err = sipsess_listen(&c.sock, c.stack, 32, ConnHandler, nullptr);
        if (!err) err = mqueue_alloc(&c.wake, WakeHandler, nullptr);
    }
    if (err) return FromErrno(err);
    sip_set_trace_handler(c.stack, TraceHandler);
    c.state = State::Inited;
    c.nullSound = false;
    return kSuccess;
}

Status SetNullSoundDevice() {
    Lock lock;
    C().nullSound = true;
    // A clock that found no card already runs on the null device.
    if (C().state == State::Running && C().clock.HasDevice()) return C().clock.Open(Bridge(), true);
    return kSuccess;
}

Status SetSoundDevice(int captureDev, int playbackDev) {
    Lock lock;
    C().captureDev = captureDev;
    C().playbackDev = playbackDev;
    C().nullSound = false;
    return kSuccess;
}

Status GetSoundDevices(int* captureDev, int* playbackDev) {
    Lock lock;
    Core& c = C();
    if (c.state != State::Running) return kEInvalidOp;
    if (!c.nullSound && !c.clock.HasDevice()) return kENoSoundDev;
    if (captureDev) *captureDev = c.nullSound ? -99 : c.captureDev;
    if (playbackDev) *playbackDev = c.nullSound ? -99 : c.playbackDev;
    return kSuccess;
}

Status Start() {
    Core& c = C();
    {
        Lock lock;
        if (c.state != State::Inited) return kEInvalidOp;
        c.state = State::Running;
        c.clock.SetBeforeTick(ReadCallsRtp);
        c.workerRunning = true;
        c.worker = std::thread(WorkerMain);
        c.workerId = c.worker.get_id();
    }
    Status st = c.clock.Open(Bridge(), c.nullSound);
    if (st != kSuccess && !c.nullSound) {
        // The sound card did not open: keep the clock running without it;
        // GetSoundDevices reports the missing device.
        c.clock.Open(Bridge(), true);
        c.clock.MarkNoDevice();
    }
    return kSuccess;
}

bool IsRunning() {
    Lock lock;
    return C().state == State::Running;
}

bool WaitForAccountEnds(unsigned ticket, unsigned ms) {
    if (ticket == 0) return true;
    Core& c = C();
    std::unique_lock<std::mutex> lock(c.endsMu);
    return c.endsCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return c.endsOpen.count(ticket) == 0; });
}

bool WaitForPendingEnds(unsigned ms) {
    Core& c = C();
    std::unique_lock<std::mutex> lock(c.endsMu);
    return c.endsCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return c.ends == 0; });
}

namespace {
void ForceExit(void*) { re_cancel(); }
tmr g_exitTmr{};
}  // namespace

Status Destroy() {
    Core& c = C();
    c.clock.Close();
    bool threaded = false;
    {
        Lock lock;
        if (c.state == State::None) return kSuccess;
        for (auto& call : c.calls)
            if (call.used) {
                if (call.sess && call.role == ROLE_UAS && call.state < INV_CONNECTING)
                    sipsess_reject(call.sess, 603, "Decline", nullptr);
                Disconnected(call, call.role == ROLE_UAS && call.state < INV_CONNECTING ? 603 : 200,
                             "Normal call clearing", CallEvent{});
            }
        // The clock's thread has ended, and its loop with it.
        ReleaseClockSockets(0);
        for (auto& acc : c.accs)
            if (acc.used) {
                tmr_cancel(&acc.retry);
                // Releasing a registered client sends the un-REGISTER.
                acc.reg = static_cast<sipreg*>(mem_deref(acc.reg));
                ReleaseCreds(acc);
                acc.used = false;
            }
        // The calls' sessions go (those hung up before too): their BYE or
        // CANCEL is sent.
        ReapNow(nullptr);
        tmr_cancel(&c.reapTmr);
        threaded = c.workerRunning;
    }
    if (threaded) {
        // The worker reads the answers meanwhile, and answers challenges.
        WaitForPendingEnds(kEndWaitMs);
        Lock lock;
        // Ends the loop from inside it, even if it has not started yet.
        tmr_start(&g_exitTmr, 0, ForceExit, nullptr);
    }
    if (c.worker.joinable()) c.worker.join();
    Lock lock;
    tmr_cancel(&g_exitTmr);
    c.sock = static_cast<sipsess_sock*>(mem_deref(c.sock));
    if (c.stack) sip_close(c.stack, true);
    c.stack = static_cast<sip*>(mem_deref(c.stack));
    c.dns = static_cast<dnsc*>(mem_deref(c.dns));
    c.wake = static_cast<mqueue*>(mem_deref(c.wake));
    c.transport = false;
    c.modules.clear();
    c.defaultAcc = -1;
    for (auto& acc : c.accs) acc = Account{};
    for (auto& call : c.calls) call = Call{};
    c.ctxs.clear();
    c.workerId = {};
    EndPeriod();
    Bridge().Reset();
    c.state = State::None;
    SetLogWriter({});
    return kSuccess;
}

void Halt() {
    Core& c = C();
    // Never from the library's own threads (an exit inside a callback).
    if (std::this_thread::get_id() == c.workerId) return;
    c.clock.Close();
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 2;
    if (pthread_mutex_timedlock(&c.mu, &deadline) != 0) return;  // a thread is stuck inside: leave it
    bool running = c.workerRunning && c.worker.joinable();
    if (running) tmr_start(&g_exitTmr, 0, ForceExit, nullptr);
    Wake();
    pthread_mutex_unlock(&c.mu);
    if (!c.worker.joinable()) return;
    for (int i = 0; i < 2000 && c.workerRunning; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (c.workerRunning)
        c.worker.detach();
    else
        c.worker.join();
}

// ---- transport, modules -------------------------------------------------------------

Status TransportCreateUdp(int port, int* transportId) {
    Core& c = C();
    Lock lock;
    if (c.state != State::Inited && c.state != State::Running) return kEInvalidOp;
    if (c.transport) return kEExists;
    if (port < 0 || port > 65535) return kEInval;
    sa laddr{};
    const char* env = std::getenv("PJSIP_VR_LOCAL_ADDR");
    if (env && *env) {
        if (sa_set_str(&laddr, env, 0)) return kEInval;
    } else if (net_default_source_addr_get(AF_INET, &laddr) || !sa_isset(&laddr, SA_ADDR)) {
        sa_set_str(&laddr, "127.0.0.1", 0);
    }
    sa_set_port(&laddr, static_cast<uint16_t>(port));
    int err = 0;
    {
        CloseOnExecScope cloexec;
        err = sip_transp_add(c.stack, SIP_TRANSP_UDP, &laddr);
    }
    if (err) return FromErrno(err);
    sip_transp_laddr(c.stack, &c.laddr, SIP_TRANSP_UDP, nullptr);
    c.transport = true;
    if (transportId) *transportId = 0;
    Log(4, kSender, "SIP UDP transport on %s:%d", env && *env ? env : "default address", sa_port(&c.laddr));
    return kSuccess;
}

int TransportPort() {
    Lock lock;
    return C().transport ? sa_port(&C().laddr) : 0;
}

Status RegisterModule(const Module& m) {
    Lock lock;
    auto& mods = C().modules;
    for (auto& x : mods)
        if (x.name == m.name) return kEExists;
    mods.push_back(m);
    std::stable_sort(mods.begin(), mods.end(), [](auto& a, auto& b) { return a.priority < b.priority; });
    return kSuccess;
}

Status UnregisterModule(const std::string& name) {
    Lock lock;
    auto& mods = C().modules;
    auto it = std::find_if(mods.begin(), mods.end(), [&](auto& x) { return x.name == name; });
    if (it == mods.end()) return kENotFound;
    mods.erase(it);
    return kSuccess;
}

// ---- accounts ----------------------------------------------------------------------------

namespace {
// With no address given, a first account whose server is on this machine's
// loopback moves the transport to 127.0.0.1 (same port), so that talking to
// a local server never goes through another interface's address.
void FollowLoopbackServer(const uri& server) {
    Core& c = C();
    const char* env = std::getenv("PJSIP_VR_LOCAL_ADDR");
    if ((env && *env) || !c.transport || sa_is_loopback(&c.laddr)) return;
    for (auto& a : c.accs)
        if (a.used) return;
    for (auto& call : c.calls)
        if (call.used) return;
    sa host{};
    if (sa_set(&host, &server.host, 0) || !sa_is_loopback(&host)) return;
    sa lo{};
    sa_set_str(&lo, "127.0.0.1", sa_port(&c.laddr));
    sip_transp_flush(c.stack);
    CloseOnExecScope cloexec;
    if (sip_transp_add(c.stack, SIP_TRANSP_UDP, &lo) == 0) {
        c.laddr = lo;
        Log(4, kSender, "SIP UDP transport moved to 127.0.0.1:%d for a server on this machine", sa_port(&lo));
    } else {
        sip_transp_add(c.stack, SIP_TRANSP_UDP, &c.laddr);
    }
}
}  // namespace

void SetRegRetryHookForTests(RegRetryHook hook) {
    Lock lock;
    g_retryHook = std::move(hook);
}

Status AccAdd(const AccountConfig& cfg, bool isDefault, int* accId) {
    Core& c = C();
    Lock lock;
    if (c.state != State::Running && c.state != State::Inited) return kEInvalidOp;
    uri u{};
    if (!ParseSipUri(cfg.id, &u)) return kEInvalidUri;
    uri reg{};
    if (!cfg.regUri.empty() && !ParseSipUri(cfg.regUri, &reg)) return kEInvalidUri;
    FollowLoopbackServer(cfg.regUri.empty() ? u : reg);
    int id = -1;
    for (int i = 0; i < kMaxAccounts; ++i)
        if (!c.accs[i].used) {
            id = i;
            break;
        }
    if (id < 0) return kETooMany;
    Account& acc = c.accs[id];
    unsigned gen = acc.gen + 1;
    acc = Account{};
    acc.used = true;
    acc.gen = gen;
    acc.ctx = NewCtx(id, gen);
    acc.creds = NewCreds(cfg.cred);
    if (!acc.creds) {
        acc.used = false;
        return kENoMem;
    }
    acc.cfg = cfg;
    acc.user = Pl(u.user);
    acc.host = Pl(u.host);
    tmr_init(&acc.retry);
    if (isDefault) c.defaultAcc = id;
    if (!cfg.regUri.empty()) StartRegistration(acc);
    if (accId) *accId = id;
    return kSuccess;
}

Status AccSetOnlineStatus(int accId, bool online) {
    Lock lock;
    if (!AccIsValid(accId)) return kEInval;
    C().accs[accId].online = online;
    return kSuccess;
}

Status AccDel(int accId, unsigned* endTicket) {
    if (endTicket) *endTicket = 0;
    Core& c = C();
    Lock lock;
    if (!AccIsValid(accId)) return kEInval;
    for (auto& call : c.calls)
        if (call.used && call.accId == accId) CallHangup(IdOf(call), 0);
    Account& acc = c.accs[accId];
    tmr_cancel(&acc.retry);
    // Releasing a registered client sends the un-REGISTER.
    acc.reg = static_cast<sipreg*>(mem_deref(acc.reg));
    const unsigned ticket = ReleaseCreds(acc);
    if (endTicket) *endTicket = ticket;
    acc.used = false;
    if (c.defaultAcc == accId) c.defaultAcc = -1;
    return kSuccess;
}

Status AccGetInfo(int accId, AccountInfo* info) {
    Lock lock;
    if (!AccIsValid(accId) || !info) return kEInval;
    const Account& a = C().accs[accId];
    info->id = accId;
    info->uri = a.cfg.id;
    info->hasRegistrar = !a.cfg.regUri.empty();
    info->statusCode = a.status;
    info->statusText = a.text;
    info->online = a.online;
    info->expires = a.expires;
    return kSuccess;
}

bool AccIsValid(int accId) {
    Lock lock;
    return accId >= 0 && accId < kMaxAccounts && C().accs[accId].used;
}

// ---- calls -----------------------------------------------------------------------------------

Status CallMakeCall(int accId, const std::string& dstUri, int* callId) {
    Core& c = C();
    Lock lock;
    if (c.state != State::Running) return kEInvalidOp;
    if (!AccIsValid(accId)) return kEInval;
    if (!ParseSipUri(dstUri, nullptr)) return kEInvalidUri;
    if (!c.transport) return kEInvalidOp;
    int id = FreeCallId();
    if (id < 0) return kETooMany;
    Call& call = c.calls[id];
    unsigned gen = call.gen + 1;
    call = Call{};
    call.used = true;
    call.gen = gen;
    call.ctx = NewCtx(id, gen);
    call.accId = accId;
    call.role = ROLE_UAC;
    Account& acc = c.accs[accId];
    call.localInfo = "<" + acc.cfg.id + ">";
    call.remoteInfo = "<" + dstUri + ">";
    Status st = MediaCreate(call);
    mbuf* desc = nullptr;
    int err = 0;
    if (st == kSuccess) {
        err = sdp_encode(&desc, call.sdp, true);
        if (!err)
            err = sipsess_connect(&call.sess, c.sock, dstUri.c_str(), nullptr, acc.cfg.id.c_str(), acc.user.c_str(),
                                  nullptr, 0, "application/sdp", desc, AuthHandler, acc.creds, true, OfferHandler,
                                  AnswerHandler, ProgressHandler, EstablishedHandler, nullptr, nullptr,
                                  CloseHandler, call.ctx, "%s", kHdrs);
        mem_deref(desc);
        if (err) st = FromErrno(err);
    }
    if (st != kSuccess) {
        MediaDestroy(call);
        call.sess = static_cast<sipsess*>(mem_deref(call.sess));
        call.used = false;
        return st;
    }
    if (callId) *callId = id;
    CallEvent e;
    e.hasMessage = true;
    e.received = false;
    SetState(call, INV_CALLING, e);
    return kSuccess;
}

Status CallAnswer(int callId, int code) {
    Core& c = C();
    Lock lock;
    if (callId < 0 || callId >= kMaxCalls || !c.calls[callId].used) return kEInval;
    Call& call = c.calls[callId];
    if (call.role != ROLE_UAS || call.state >= INV_CONNECTING || !call.sess) return kEInvalidOp;
    if (code <= 100 || code > 699) return kEInval;
    CallEvent e;
    e.hasMessage = true;
    e.received = false;
    e.statusCode = code;
    int err = 0;
    if (code < 200) {
        err = sipsess_progress(call.sess, static_cast<uint16_t>(code), SipReason(code), nullptr, "%s", kHdrs);
        if (err) return FromErrno(err);
        call.lastStatus = code;
        call.lastText = SipReason(code);
        SetState(call, INV_EARLY, e);
    } else if (code < 300) {
        mbuf* desc = nullptr;
        err = sdp_encode(&desc, call.sdp, false);
        if (!err)
            err = sipsess_answer(call.sess, static_cast<uint16_t>(code), SipReason(code), desc, "%s", kHdrs);
        mem_deref(desc);
        if (err) return FromErrno(err);
        call.lastStatus = code;
        call.lastText = SipReason(code);
        SetState(call, INV_CONNECTING, e);
        if (call.used) MediaUpdate(call);
    } else {
        err = sipsess_reject(call.sess, static_cast<uint16_t>(code), SipReason(code), nullptr);
        if (err) return FromErrno(err);
        Disconnected(call, code, SipReason(code), e);
    }
    return kSuccess;
}

Status CallHangup(int callId, int code) {
    Core& c = C();
    Lock lock;
    if (callId < 0 || callId >= kMaxCalls || !c.calls[callId].used) return kEInval;
    Call& call = c.calls[callId];
    if (call.state == INV_DISCONNECTED) return kEInvalidOp;
    if (code < 0 || (code > 0 && code < 200) || code > 699) return kEInval;
    CallEvent e;
    e.hasMessage = true;
    e.received = false;
    int last;
    std::string text;
    if (call.state >= INV_CONNECTING) {
        last = 200;  // BYE
        text = "Normal call clearing";
    } else if (call.role == ROLE_UAS) {
        last = code >= 300 ? code : 603;
        text = SipReason(last);
        if (call.sess) sipsess_reject(call.sess, static_cast<uint16_t>(last), text.c_str(), nullptr);
    } else {
        last = 487;  // CANCEL
        text = SipReason(487);
    }
    e.statusCode = last;
    // Releasing the session sends the BYE or CANCEL.
    Disconnected(call, last, text, e);
    return kSuccess;
}

void CallHangupAll() {
    Lock lock;
    for (int i = 0; i < kMaxCalls; ++i)
        if (C().calls[i].used) CallHangup(i, 0);
}

Status CallGetInfo(int callId, CallInfo* info) {
    Lock lock;
    if (callId < 0 || callId >= kMaxCalls || !C().calls[callId].used || !info) return kEInval;
    const Call& c = C().calls[callId];
    info->id = callId;
    info->accId = c.accId;
    info->role = c.role;
    info->state = c.state;
    info->stateText = InvStateName(c.state);
    info->lastStatus = c.lastStatus;
    info->lastStatusText = c.lastText;
    info->localInfo = c.localInfo;
    info->remoteInfo = c.remoteInfo;
    info->mediaStatus = c.mediaStatus;
    info->confSlot = c.slot;
    info->hasMedia = c.slot >= 0;
    info->codec = c.stream ? c.stream->CodecId() : "";
    return kSuccess;
}

bool CallIsActive(int callId) {
    Lock lock;
    if (callId < 0 || callId >= kMaxCalls) return false;
    const Call& c = C().calls[callId];
    return c.used && c.state > INV_NULL && c.state < INV_DISCONNECTED;
}

int CallGetMaxCount() { return kMaxCalls; }

Status CallDialDtmf(int callId, const std::string& digits) {
    Lock lock;
    if (callId < 0 || callId >= kMaxCalls || !C().calls[callId].used) return kEInval;
    Call& call = C().calls[callId];
    if (!call.stream || call.mediaStatus != MEDIA_ACTIVE) return kEInvalidOp;
    if (digits.empty() || !call.stream->QueueDtmf(digits)) return kEInval;
    return kSuccess;
}

Status CodecSetPriority(const std::string& name, int priority) {
    Lock lock;
    if (priority < 0 || priority > 255) return kEInval;
    bool found = false;
    for (auto& d : CodecTable())
        if (strcasecmp(d.id.c_str(), name.c_str()) == 0 ||
            (name.find('/') == std::string::npos && strcasecmp(d.encoding.c_str(), name.c_str()) == 0)) {
            d.priority = priority;
            found = true;
        }
    return found ? kSuccess : kENotFound;
}

int CodecGetPriority(const std::string& name) {
    Lock lock;
    for (auto& d : CodecTable())
        if (strcasecmp(d.id.c_str(), name.c_str()) == 0) return d.priority;
    return -1;
}

}  // namespace ua
