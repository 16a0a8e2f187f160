// pjsua_vr: the exported functions of pjsip_vr over the user-agent core, its
// callbacks, and the events they post to the service's window.
#include "sip_library/pjsua_vr.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sip_library/event_ring.h"
#include "sip_library/pjsip_vr.h"
#include "sip_library/pjsua_vr_detail.h"
#include "sip_library/ua/ports.h"
#include "sip_library/ua/ua.h"

using namespace pjsip_vr;

namespace {

constexpr const char* THIS_FILE = "pjsua_vr";

static_assert(kOutOfDescriptors == ua::FromErrno(EMFILE) && kSystemOutOfDescriptors == ua::FromErrno(ENFILE),
              "the statuses the service reads are the core's");

// A looping tone shared by several calls. count is the number of calls that hold it, equal to the
// true entries in the matching holds array; slot is -1 while the tone is not in the bridge.
struct TonePort {
    std::shared_ptr<ua::ToneGen> port;
    int slot = -1;
    int count = 0;
};

struct MediaObj {
    std::shared_ptr<ua::Port> port;
    int slot = -1;
};

// The library's state, changed under ua::Lock; never destroyed, as the
// callbacks of the library's threads may use it while the process ends.
struct State {
    // The call PjsipSendDtmf dials on, -1 for none; set by CallStateWith and NextActiveCall.
    int currentCall = -1;
    // Bridge slot of the call whose media came up last, -1 for none. Players, recorders,
    // microphone and speaker are linked to it, and it may belong to another call than currentCall.
    int callSlot = -1;
    int callSlotOwner = -1;  // the call whose medium set the call slot
    // The ids are keys of objects; -1 means not running, and the slot counts only while its id is
    // set.
    int recId = -1, recSlot = -1;
    int allRecId = -1, allRecSlot = -1;
    int playerId = -1, playerSlot = -1;
    std::string playerFile;
    // Tells StopCurrentPlayer whether to keep the current player loaded or to destroy it.
    bool cachePlay = false;
    int transport = -1;
    bool micFlag = false, spkFlag = false;
    bool logging = false, moduleRegistered = false;
    TonePort ringback, ring;
    // One flag per call, so that a call counts once in a tone however often its state is reported.
    bool holdsRingback[ua::kMaxCalls] = {};
    bool holdsRing[ua::kMaxCalls] = {};
    bool created = false;
    std::map<int, MediaObj> objects;  // players and recorders by id
    // PjsipShutdown does not set this back, so an id from before it does not name a newer object.
    int nextObjId = 0;
};

State& S() {
    static State* s = new State;
    return *s;
}

bool Flag(std::int32_t v) { return (v & 0xFF) != 0; }

void Post(std::int32_t acc, std::int32_t type, std::int32_t call, std::int32_t code, const std::string& text = {}) {
    Ring().Post(acc, type, call, code, text.data(), text.size());
}

// Logs the failure, posts it as an error event and returns the status unchanged, so callers can
// return the result directly. In the record, CallId carries the status and AccId is -1.
std::int32_t ReportError(const char* title, ua::Status status) {
    ua::PerrorLog(THIS_FILE, title, status);
    std::string err = ua::StatusText(status);
    if (err.size() > 79) err.resize(79);
    Post(-1, SipEventError, status, 0, std::string(title) + " > " + err);
    return status;
}

// Texts that go into SIP messages: no control characters, at most 255 bytes.
bool SafeText(const char* s, bool allowEmpty = true) {
    if (!s) return false;
    size_t n = std::strlen(s);
    if (n > 255 || (!allowEmpty && n == 0)) return false;
    for (size_t i = 0; i < n; ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
        // test below; with it, UTF-8 text passes.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Log sink given to the core by PjsipInit. A log line becomes an event whose CallId field holds
// the level; up to 4095 bytes are copied here, and FillRecord cuts them to 1023.
void LogWriter(int level, const char* text, int len) {
    char buf[4096] = {};
    int n = len < 0 ? 0 : (len > 4095 ? 4095 : len);
    std::memcpy(buf, text, static_cast<size_t>(n));
    if (S().logging) Ring().Post(-1, SipEventLog, level, 0, buf, static_cast<size_t>(n));
}

bool LogMsg(const char* dir, const char* toFrom, const ua::WireMsg& m) {
    if (ua::LogLevel() >= 4)
        ua::Log(4, THIS_FILE, "%s %d bytes %s %s %s %s:%d:\n%.*s\n--end msg--", dir, m.len, m.info.c_str(), toFrom,
                m.transport.c_str(), m.addr.c_str(), m.port, m.len, m.data);
    return false;  // never consumes the message
}
bool LogRxMsg(const ua::WireMsg& m) { return LogMsg("RX", "from", m); }
bool LogTxMsg(const ua::WireMsg& m) { return LogMsg("TX", "to", m); }

// ---- tones -------------------------------------------------------------------------

void ToneStart(TonePort& t, bool* holds, int call) {
    // A second start for the same call is dropped; otherwise count would rise twice and one
    // ToneStop would not bring it back to 0.
    if (call < 0 || call >= ua::kMaxCalls || holds[call]) return;
    holds[call] = true;
    // Only the first holder links the tone to slot 0. With calls 1 and 2 ringing, count goes 1, 2;
    // the end of call 1 leaves 1 and the tone goes on, the end of call 2 gives 0 and ToneStop
    // unlinks it.
    if (++t.count == 1 && t.slot >= 0) ua::Bridge().Connect(t.slot, 0);
}

void ToneStop(TonePort& t, bool* holds, int call) {
    // RingStop calls this for both tones whether or not the call holds them, so a call without the
    // tone must change nothing.
    if (call < 0 || call >= ua::kMaxCalls || !holds[call]) return;
    holds[call] = false;
    if (--t.count == 0 && t.slot >= 0) {
        ua::Bridge().Disconnect(t.slot, 0);
        // Rewound so that the next ringing call does not begin in the middle of the cadence.
        if (t.port) t.port->Rewind();
    }
}

void RingStop(int call) {
    ToneStop(S().ringback, S().holdsRingback, call);
    ToneStop(S().ring, S().holdsRing, call);
}

std::function<void(const std::string&, detail::ToneParams&)>& ToneHook() {
    static auto* hook = new std::function<void(const std::string&, detail::ToneParams&)>;
    return *hook;
}

struct ToneTitles {
    const char* tone;  // the generator or its tone cannot be made
    const char* port;  // the bridge refuses it
};

// A generator of 440 Hz plus 480 Hz at 16000 Hz whatever the clock, looping
// on and off, in the bridge; a failure is reported with its title.
ua::Status CreateTone(TonePort& t, const char* name, unsigned onMs, unsigned offMs, const ToneTitles& titles) {
    detail::ToneParams params;
    params.tone = ua::Tone{440, 480, onMs, offMs, 0};
    if (ToneHook()) ToneHook()(name, params);
    t = TonePort{};
    ua::Status st = ua::ToneGen::Create(name, params.rate, params.channels, params.samplesPerFrame,
                                        params.bitsPerSample, &t.port);
    if (st == ua::kSuccess) st = t.port->Play({params.tone}, true);
    if (st != ua::kSuccess) return ReportError(titles.tone, st);
    st = ua::Bridge().AddPort(t.port, &t.slot);
    if (st != ua::kSuccess) return ReportError(titles.port, st);
    return ua::kSuccess;
}

constexpr ToneTitles kRingbackTitles{"Error in pjsua_init() create ringback tone",
                                     "Error in pjsua_init() create ringback port"};
constexpr ToneTitles kRingTitles{"Error in pjsua_init() create ring tone", "Error in pjsua_init() create ring port"};

// Resets count but not the holds flags, which the caller must clear too: a flag left set would
// make the next ToneStart of that call return early.
void DestroyTone(TonePort& t) {
    if (t.port && t.slot >= 0) ua::Bridge().Remove(t.slot);
    t = TonePort{};
}

// ---- players and recorders ------------------------------------------------------------

ua::Status DestroyObj(int id) {
    auto it = S().objects.find(id);
    if (it == S().objects.end()) return ua::kEInval;
    // The copy keeps the port alive after the erase. The port leaves the bridge before Close, so a
    // recorder's file is closed only once the bridge has let go of it.
    MediaObj o = it->second;
    S().objects.erase(it);
    if (o.slot >= 0) ua::Bridge().Remove(o.slot);
    if (auto w = std::dynamic_pointer_cast<ua::WavWriter>(o.port)) w->Close();
    return ua::kSuccess;
}

// A recorder in the bridge; a write of it that fails is reported once with
// `failTitle` (the file keeps what was written before).
ua::Status CreateRecorder(const char* file, const char* failTitle, int* id, int* slot) {
    if (!file || !*file) return ua::kEInval;
    std::shared_ptr<ua::WavWriter> w;
    ua::Status st = ua::WavWriter::Create(file, ua::ClockRate(), &w);
    if (st != ua::kSuccess) return st;
    w->conf = &ua::Bridge();
    // The handler keeps the bare pointer, so failTitle must outlive the recorder; both callers
    // pass string literals.
    w->SetFailHandler([failTitle](ua::Status failed) { ReportError(failTitle, failed); });
    int s = ua::Bridge().Add(w);
    if (s < 0) {
        // A writer the bridge refuses is closed here, since it has no id by which DestroyObj could
        // find it.
        w->Close();
        return ua::kETooMany;
    }
    *id = S().nextObjId++;
    *slot = s;
    S().objects[*id] = MediaObj{w, s};
    return ua::kSuccess;
}

ua::Status CreatePlayer(const char* file, int* id) {
    if (!file || !*file) return ua::kEInval;
    std::shared_ptr<ua::WavPlayer> p;
    ua::Status st = ua::WavPlayer::Create(file, ua::ClockRate(), false, &p);
    if (st != ua::kSuccess) return st;
    p->conf = &ua::Bridge();
    int s = ua::Bridge().Add(p);
    if (s < 0) return ua::kETooMany;
    *id = S().nextObjId++;
    S().objects[*id] = MediaObj{p, s};
    return ua::kSuccess;
}

// Null for an unknown id and also for a recorder's id, as the cast then fails; callers have to
// test for it.
std::shared_ptr<ua::WavPlayer> PlayerOf(int id) {
    auto it = S().objects.find(id);
    return it == S().objects.end() ? nullptr : std::dynamic_pointer_cast<ua::WavPlayer>(it->second.port);
}

int SlotOf(int id) {
    auto it = S().objects.find(id);
    return it == S().objects.end() ? -1 : it->second.slot;
}

ua::Status Connect(int src, int dst) { return ua::Bridge().Connect(src, dst); }
ua::Status Disconnect(int src, int dst) { return ua::Bridge().Disconnect(src, dst); }

// Step 4 of starting a player: its links, and 0.25 while the all-party
// recorder runs.
ua::Status ConnectPlayer() {
    State& s = S();
    // The call comes first, then the speaker if it is on, then the all-party recorder; the status
    // returned is that of the last link tried.
    ua::Status st = Connect(s.playerSlot, s.callSlot);
    if (s.spkFlag) st = Connect(s.playerSlot, 0);
    if (s.allRecId != -1) {
        st = Connect(s.playerSlot, s.allRecSlot);
        ua::Bridge().AdjustRxLevel(s.playerSlot, 0.25f);
    }
    return st;
}

// Undoes the links of ConnectPlayer, going by the flags as they are now. The slot is a parameter
// because CacheStopPlay has already cleared playerSlot when it calls this.
ua::Status DisconnectPlayer(int slot) {
    State& s = S();
    ua::Status st = Disconnect(slot, s.callSlot);
    if (s.spkFlag) st = Disconnect(slot, 0);
    if (s.allRecId != -1) st = Disconnect(slot, s.allRecSlot);
    return st;
}

// Unlinks the current player but leaves it in objects, so that PjsipCacheStartPlay can use its id
// again.
ua::Status CacheStopPlay() {
    State& s = S();
    if (s.playerId == -1) return 0;
    int slot = s.playerSlot;
    s.playerId = -1;
    s.playerSlot = -1;
    return DisconnectPlayer(slot);
}

// Step 1 of starting a player: the current one goes.
ua::Status StopCurrentPlayer() {
    State& s = S();
    if (s.playerId == -1) return 0;
    if (s.cachePlay) return CacheStopPlay();
    int id = s.playerId;
    s.playerId = -1;
    s.playerSlot = -1;
    return DestroyObj(id);
}

bool HandlePlayerEof(int id) {
    State& s = S();
    ua::Lock lock;
    if (s.playerId != -1) Post(-1, SipEventPlayEnd, 0, 0, s.playerFile);
    // Only a player that is still current is stopped: if player 5 has been replaced by 6, a late
    // end of 5 leaves 6 running.
    if (s.playerId == id) StopCurrentPlayer();
    return true;  // "end of file": the player stops
}

// End-of-file handler of cached players. It rewinds the file, reports the end and unlinks the
// player without destroying it.
bool HandleCachePlayerEof(int id) {
    State& s = S();
    ua::Lock lock;
    if (auto p = PlayerOf(id)) p->Rewind();
    if (s.playerId != -1) {
        Post(-1, SipEventPlayEnd, 0, 0, s.playerFile);
        CacheStopPlay();
    }
    return false;  // stays loaded, disconnected
}

// ---- calls ---------------------------------------------------------------------------

void NextActiveCall() {
    State& s = S();
    int max = ua::CallGetMaxCount();
    // Searches upward from the call after the current one, then wraps round. With currentCall 2 of
    // 4 calls the order is 3, 0, 1, 2; with -1 the first loop covers all calls and the second
    // none.
    for (int i = s.currentCall + 1; i < max; ++i)
        if (ua::CallIsActive(i)) {
            s.currentCall = i;
            return;
        }
    for (int i = 0; i <= s.currentCall && i < max; ++i)
        if (ua::CallIsActive(i)) {
            s.currentCall = i;
            return;
        }
    s.currentCall = -1;
}

void IncomingCallWith(int accId, int callId, const ua::CallInfo& ci) {
    ToneStart(S().ring, S().holdsRing, callId);
    ua::Log(3, THIS_FILE, "Incoming call from %.*s!!", static_cast<int>(ci.remoteInfo.size()), ci.remoteInfo.c_str());
    Post(accId, SipEventIncomingCall, callId, 0, ci.remoteInfo);
}

void OnIncomingCall(int accId, int callId) {
    ua::CallInfo ci;
    ua::CallGetInfo(callId, &ci);
    IncomingCallWith(accId, callId, ci);
}

// The event's code depends on the state: a disconnected call gives its last status, an early one
// the status code of the call event, others the state number itself. A call that ends with last
// status 486 is thus posted with 486, not with the number of INV_DISCONNECTED.
void CallStateWith(int callId, const ua::CallInfo& ci, const ua::CallEvent& e) {
    State& s = S();
    ua::Log(3, THIS_FILE, "Call %d state=%.*s", callId, static_cast<int>(ci.stateText.size()), ci.stateText.c_str());
    int code = ci.state;
    if (ci.state == ua::INV_DISCONNECTED) {
        RingStop(callId);
        ua::Log(3, THIS_FILE, "Call %d is DISCONNECTED [reason=%d (%s)]", callId, ci.lastStatus,
                ci.lastStatusText.c_str());
        StopCurrentPlayer();
        // The slot of a call that ended is not linked to again.
        if (s.callSlotOwner == callId) {
            s.callSlot = -1;
            s.callSlotOwner = -1;
        }
        if (s.currentCall == callId) NextActiveCall();
        code = ci.lastStatus;
    } else if (ci.state == ua::INV_EARLY) {
        code = e.statusCode;
        // Local ringback is for outgoing calls that get a bare 180. With a body or media the far
        // end can send its own tone, and the two would be heard together.
        if (ci.role == ua::ROLE_UAC && e.statusCode == 180 && !e.hasBody && !ci.hasMedia)
            ToneStart(s.ringback, s.holdsRingback, callId);
        std::string reason = ua::SipReason(code);
        ua::Log(3, THIS_FILE, "Call %d state changed to %s (%d %.*s)", callId, ci.stateText.c_str(), code,
                static_cast<int>(reason.size()), reason.c_str());
    } else {
        ua::Log(3, THIS_FILE, "Call %d state changed to %s", callId, ci.stateText.c_str());
    }
    // With no current call, this one takes the place. The state test keeps a call that has just
    // ended from being taken up again after NextActiveCall found none.
    if (ci.state != ua::INV_DISCONNECTED && s.currentCall == -1) s.currentCall = callId;
    Post(ci.accId, SipEventCallState, callId, code, ci.stateText);
}

void OnCallState(int callId, const ua::CallEvent& e) {
    ua::CallInfo ci;
    ua::CallGetInfo(callId, &ci);
    CallStateWith(callId, ci, e);
}

void MediaStateWith(int callId, const ua::CallInfo& ci) {
    State& s = S();
    RingStop(callId);
    // Other media states leave callSlot as it was and post no event, though the ringing has
    // stopped by then.
    if (ci.mediaStatus == ua::MEDIA_ACTIVE || ci.mediaStatus == ua::MEDIA_REMOTE_HOLD) {
        s.callSlot = ci.confSlot;
        s.callSlotOwner = callId;
        if (s.spkFlag) {
            Connect(s.callSlot, 0);
            if (s.micFlag) Connect(0, s.callSlot);
        }
        Post(ci.accId, SipEventMediaState, callId, ci.mediaStatus);
    }
}

void OnCallMediaState(int callId) {
    ua::CallInfo ci;
    ua::CallGetInfo(callId, &ci);
    MediaStateWith(callId, ci);
}

void DtmfDigitWith(int callId, int digit, const ua::CallInfo& ci) {
    ua::Log(3, THIS_FILE, "Incoming DTMF on call %d: %c", callId, digit);
    // The digit travels in Code as its character value, so a 5 arrives as 53.
    Post(ci.accId, SipEventDtmf, callId, digit);
}

void OnDtmfDigit(int callId, int digit) {
    ua::CallInfo ci;
    ua::CallGetInfo(callId, &ci);
    DtmfDigitWith(callId, digit, ci);
}

void OnRegState(int accId) {
    ua::AccountInfo ai;
    // The registration status goes into Code; an account that cannot be read gives no event.
    if (ua::AccGetInfo(accId, &ai) == ua::kSuccess) Post(accId, SipEventRegState, 0, ai.statusCode, ai.statusText);
}

}  // namespace

namespace pjsip_vr {

namespace detail {
void OnCallMediaStateInfo(int callId, const ua::CallInfo& ci) {
    ua::Lock lock;
    MediaStateWith(callId, ci);
}
void OnCallStateInfo(int callId, const ua::CallInfo& ci, const ua::CallEvent& e) {
    ua::Lock lock;
    CallStateWith(callId, ci, e);
}
int CallSlot() { return S().callSlot; }
int PlayerSlot() { return S().playerId == -1 ? -1 : S().playerSlot; }
int AllRecorderSlot() { return S().allRecId == -1 ? -1 : S().allRecSlot; }
int RecorderSlot() { return S().recId == -1 ? -1 : S().recSlot; }
int CurrentCall() { return S().currentCall; }
void OnIncomingCallInfo(int accId, int callId, const ua::CallInfo& ci) {
    ua::Lock lock;
    IncomingCallWith(accId, callId, ci);
}
void OnDtmfDigitInfo(int callId, int digit, const ua::CallInfo& ci) {
    ua::Lock lock;
    DtmfDigitWith(callId, digit, ci);
}
int RingbackSlot() { return S().ringback.slot; }
int RingSlot() { return S().ring.slot; }
void ResetForTests(bool withTones) {
    ua::Lock lock;
    State& s = S();
    for (auto it = s.objects.begin(); it != s.objects.end();) {
        int id = it->first;
        // Moves on before DestroyObj erases the entry, which would invalidate an iterator still
        // pointing at it.
        ++it;
        DestroyObj(id);
    }
    DestroyTone(s.ringback);
    DestroyTone(s.ring);
    s = State{};
    if (withTones) {
        CreateTone(s.ringback, "ringback", 2000, 4000, kRingbackTitles);
        CreateTone(s.ring, "ring", 1000, 3000, kRingTitles);
    }
}
void SetToneHookForTests(std::function<void(const std::string& name, ToneParams& params)> hook) {
    ua::Lock lock;
    ToneHook() = std::move(hook);
}
}  // namespace detail

// Gain for players and recorders, in ranges: 0 and below mute, 50 gives 0.5, 100 gives 1.0, 200
// gives 1.01, and from 10000 the level is divided by 100 again, so 10000 gives 100.0.
float LevelToFactor(std::int32_t level) {
    if (level <= 0) return 0.0f;
    if (level < 100) return static_cast<float>(level) / 100.0f;
    if (level == 100) return 1.0f;
    if (level < 10000) return 1.0f + static_cast<float>(level - 100) / 10000.0f;
    return static_cast<float>(level) / 100.0f;
}

// Gain for the sound device. Integer division makes steps of 128: 0 to 127 give 1.0, 128 gives
// 2.0, 300 gives 3.0.
float StepFactor(std::int32_t level) { return static_cast<float>(level / 128 + 1); }

// The cast drops the fraction before the multiplication, so results are multiples of 128. A level
// of 300, set as 3.0 by StepFactor, is read back as 256.
std::int32_t FactorToStepLevel(float f) { return static_cast<std::int32_t>(f - 1.0f) * 128; }

}  // namespace pjsip_vr

// ---- exports ------------------------------------------------------------------------------

extern "C" {

__attribute__((visibility("default"))) std::int32_t PjsipInit(std::int32_t hwnd, std::int32_t localPort,
                                                              std::int32_t useSoundCard, std::int32_t logging,
                                                              std::int32_t rate16k) {
    State& s = S();
    // Set before the core is created, so that a failure of ua::Create already reaches the window
    // as an error event.
    Ring().SetWindow(hwnd);
    ua::Status st = ua::Create();
    if (st != ua::kSuccess) return ReportError("Error in pjsua_create()", st);
    ua::Lock lock;
    // From here on PjsipShutdown has a core to destroy, even if a later step fails; the early
    // returns below undo nothing themselves.
    s.created = true;
    ua::Config cfg;
    cfg.cb.onIncomingCall = OnIncomingCall;
    cfg.cb.onCallState = OnCallState;
    cfg.cb.onCallMediaState = OnCallMediaState;
    cfg.cb.onDtmfDigit = OnDtmfDigit;
    cfg.cb.onRegState = OnRegState;
    ua::LogConfig log;
    s.logging = Flag(logging);
    if (!s.logging) {
        log.level = 0;
        log.consoleLevel = 0;
    }
    ua::MediaConfig media;
    media.clockRate = Flag(rate16k) ? 16000 : 8000;
    media.channels = 1;
    st = ua::Init(cfg, log, media);
    if (st != ua::kSuccess) return ReportError("Error in pjsua_init()", st);
    // With no card wanted, the null device is set before ua::Start and the device check at the end
    // is skipped.
    if (!Flag(useSoundCard)) ua::SetNullSoundDevice();
    if (s.logging) {
        ua::SetLogWriter(LogWriter);
        if (!s.moduleRegistered) {
            ua::Module m;
            m.name = "mod-default-handler";
            m.priority = 7;
            m.onRxRequest = LogRxMsg;
            m.onRxResponse = LogRxMsg;
            m.onTxRequest = LogTxMsg;
            m.onTxResponse = LogTxMsg;
            st = ua::RegisterModule(m);
            if (st != ua::kSuccess) return ReportError("Error in register module", st);
            s.moduleRegistered = true;
        }
    }
    st = ua::TransportCreateUdp(localPort, &s.transport);
    if (st != ua::kSuccess) return ReportError("Error creating transport", st);
    st = CreateTone(s.ringback, "ringback", 2000, 4000, kRingbackTitles);
    if (st != ua::kSuccess) return st;
    st = CreateTone(s.ring, "ring", 1000, 3000, kRingTitles);
    if (st != ua::kSuccess) return st;
    st = ua::Start();
    if (st != ua::kSuccess) return ReportError("Error starting pjsua", st);
    if (Flag(useSoundCard)) {
        int cap = 0, play = 0;
        if (ua::GetSoundDevices(&cap, &play) != ua::kSuccess) {
            // No card that opens (a server has none): the bridge runs on the
            // null device, so calls, playback and recording still work. The
            // service hears of it through the error event and tells its
            // clients that no microphone is there.
            ReportError("Error in check sound device", ua::kENoSoundDev);
            ua::Log(2, THIS_FILE, "No usable sound device: running on the null sound device");
            st = ua::SetNullSoundDevice();
            if (st != ua::kSuccess) return ReportError("Error in check sound device", st);
        }
    }
    Post(0, SipEventInitialized, 1, 0, "Intialized!");
    return 0;
}

__attribute__((visibility("default"))) std::int32_t PjsipShutdown() {
    State& s = S();
    bool hadWindow = false;
    {
        ua::Lock lock;
        // Recorders are closed first, so that this happens even when the early return below is
        // taken.
        if (s.recId != -1) {
            int id = s.recId;
            s.recId = -1;
            DestroyObj(id);
        }
        if (s.allRecId != -1) {
            int id = s.allRecId;
            s.allRecId = -1;
            DestroyObj(id);
        }
        hadWindow = Ring().Window() != 0;
        // Returns only if there is neither a window nor a core; either one alone still calls for
        // the release.
        if (!hadWindow && !s.created) return 0;
        if (s.moduleRegistered) {
            ua::UnregisterModule("mod-default-handler");
            s.moduleRegistered = false;
        }
        // Cleared before the hang-ups, so that EventRing::Post drops the events they cause.
        Ring().SetWindow(0);
        ua::CallHangupAll();
        DestroyTone(s.ringback);
        DestroyTone(s.ring);
        for (auto it = s.objects.begin(); it != s.objects.end();) {
            int id = it->first;
            ++it;
            DestroyObj(id);
        }
        s.playerId = s.playerSlot = -1;
        s.recSlot = s.allRecSlot = -1;
        s.callSlot = s.callSlotOwner = -1;
        s.currentCall = -1;
        s.cachePlay = false;
        // Goes with DestroyTone, which set the counts to 0: flags and counts must agree when
        // PjsipInit runs again.
        std::memset(s.holdsRing, 0, sizeof s.holdsRing);
        std::memset(s.holdsRingback, 0, sizeof s.holdsRingback);
        s.created = false;
    }
    // Without a window handle the stack is still released, silently.
    ua::Status d = ua::Destroy();
    return hadWindow ? d : 0;
}

__attribute__((visibility("default"))) std::int32_t PjsipRegister(const char* server, const char* user,
                                                                  const char* password, std::int32_t* accId) {
    // Null is refused for all three, so *password can be read below; an empty password passes and
    // makes an account with no registrar set.
    if (!SafeText(server, false) || !SafeText(user, false) || !SafeText(password))
        return ReportError("Error adding account", ua::kEInval);
    ua::Lock lock;
    ua::AccountConfig cfg;
    cfg.id = std::string("sip:") + user + "@" + server;
    // Parts that pass one by one can be too long together: 100 and pbx give sip:100@pbx, but two
    // parts of 200 bytes give 405.
    if (cfg.id.size() > 255) return ReportError("Error adding account", ua::kENameTooLong);
    if (*password) {
        cfg.regUri = std::string("sip:") + server;
        cfg.cred.push_back(ua::Credential{"*", "Digest", user, password});
        cfg.rtpPort = 4000;
        cfg.regRetryInterval = 300;
        cfg.regFirstRetryInterval = 60;
    }
    int id = -1;
    ua::Status st = ua::AccAdd(cfg, true, &id);
    // Written on failure as well, with -1 unless AccAdd has set another id.
    if (accId) *accId = id;
    if (st != ua::kSuccess) return ReportError("Error adding account", st);
    st = ua::AccSetOnlineStatus(id, true);
    if (st != ua::kSuccess) return ReportError("Error set online status", st);
    return 0;
}

__attribute__((visibility("default"))) std::int32_t PjsipLogout(std::int32_t accId) {
    unsigned ends = 0;
    {
        // The lock covers only the deletion; the wait below runs without it, so other threads can
        // take it meanwhile. AccDel fills ends, which tells the wait what to wait for.
        ua::Lock lock;
        ua::Status st = ua::AccDel(accId, &ends);
        if (st != ua::kSuccess) return ReportError("Error deleting account", st);
    }
    // The un-REGISTER (and the BYE of a call of the account) gets its answer
    // before the caller goes on, or its time is up; other accounts' ends are
    // not waited for.
    ua::WaitForAccountEnds(ends, ua::kEndWaitMs);
    return 0;
}

__attribute__((visibility("default"))) std::int32_t PjsipMakeCall(std::int32_t accId, const char* uri) {
    ua::Lock lock;
    ua::CodecSetPriority("G729/8000", 137);
    ua::CodecSetPriority("PCMU/8000", 136);
    ua::Status st;
    std::string dst = uri ? uri : "";
    // A bad address is not dialled, but it still reaches the event below; a null uri is posted as
    // empty text.
    if (!SafeText(uri, false)) {
        st = ReportError("Error making call", ua::kEInval);
        if (dst.size() > kMaxText) dst.resize(kMaxText);
    } else {
        int callId = -1;
        st = ua::CallMakeCall(accId, dst, &callId);
        if (st != ua::kSuccess) ReportError("Error making call", st);
    }
    // Control characters are not passed on in the event either.
    for (char& c : dst)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    // Posted on failure too, after the error event. CallId is 0 in both cases, and the caller
    // learns the result from the return value.
    Post(accId, SipEventCallOut, 0, 0, dst);
    return st;
}

// The account id is ignored, as the call id alone names the call; PjsipHangUp does the same.
__attribute__((visibility("default"))) std::int32_t PjsipAnswer(std::int32_t, std::int32_t callId,
                                                                std::int32_t code) {
    ua::Lock lock;
    ua::Status st = ua::CallAnswer(callId, code);
    if (st != ua::kSuccess) return ReportError("Error in pjsua_call_answer()", st);
    return 0;
}

__attribute__((visibility("default"))) std::int32_t PjsipHangUp(std::int32_t, std::int32_t callId,
                                                                std::int32_t code) {
    ua::Lock lock;
    ua::Status st = ua::CallHangup(callId, code);
    if (st != ua::kSuccess) return ReportError("Error in pjsua_call_hangup()", st);
    return 0;
}

__attribute__((visibility("default"))) std::int32_t PjsipSendDtmf(const char* digits) {
    ua::Lock lock;
    if (!digits) return ua::kEInval;
    // The digits go to the current call, as chosen by CallStateWith and NextActiveCall; the caller
    // cannot name another.
    return ua::CallDialDtmf(S().currentCall, digits);
}

__attribute__((visibility("default"))) std::int32_t PjsipConnectMic(std::int32_t flag) {
    ua::Lock lock;
    State& s = S();
    // Stored even without a call, for MediaStateWith to use when media comes up.
    s.micFlag = Flag(flag);
    if (!s.micFlag) return Disconnect(0, s.callSlot);
    // Slot 0 is the sound device and -1 means no call, so only slots above 0 are linked.
    if (s.callSlot > 0) return Connect(0, s.callSlot);
    return 0;
}

__attribute__((visibility("default"))) std::int32_t PjsipConnectSpk(std::int32_t flag) {
    ua::Lock lock;
    State& s = S();
    s.spkFlag = Flag(flag);
    if (!s.spkFlag) return Disconnect(s.callSlot, 0);
    if (s.callSlot > 0) return Connect(s.callSlot, 0);
    return 0;
}

__attribute__((visibility("default"))) std::int32_t PjsipSetMicLevel(std::int32_t level) {
    ua::Lock lock;
    // The level is dropped, not remembered, while the microphone is off.
    if (S().micFlag) ua::Bridge().AdjustRxLevel(0, StepFactor(level));
    return 0;
}

__attribute__((visibility("default"))) std::int32_t PjsipSetSpkLevel(std::int32_t level) {
    ua::Lock lock;
    if (S().spkFlag) ua::Bridge().AdjustTxLevel(0, StepFactor(level));
    return 0;
}

__attribute__((visibility("default"))) std::int32_t PjsipGetAdjustLevel(std::int32_t* mic, std::int32_t* spk) {
    ua::Lock lock;
    ua::PortInfo pi;
    ua::Status st = ua::Bridge().GetPortInfo(0, &pi);
    if (st != ua::kSuccess) return ReportError("get_port_info error", st);
    if (mic) *mic = FactorToStepLevel(pi.rxLevel);
    if (spk) *spk = FactorToStepLevel(pi.txLevel);
    return 0;
}

__attribute__((visibility("default"))) std::int32_t PjsipGetSignalLevel(std::int32_t* mic, std::int32_t* spk) {
    ua::Lock lock;
    unsigned tx = 0, rx = 0;
    ua::Bridge().GetSignalLevel(0, &tx, &rx);
    // Directions are seen from the bridge: what it receives from slot 0 is the microphone, what it
    // sends there is the speaker.
    if (mic) *mic = static_cast<std::int32_t>(rx);
    if (spk) *spk = static_cast<std::int32_t>(tx);
    return 0;
}

__attribute__((visibility("default"))) std::int32_t PjsipSetPlayLevel(std::int32_t level) {
    ua::Lock lock;
    // Replaces the 0.25 that ConnectPlayer may have set; without a player the level is dropped.
    if (S().playerId != -1) ua::Bridge().AdjustRxLevel(S().playerSlot, LevelToFactor(level));
    return 0;
}

__attribute__((visibility("default"))) std::int32_t PjsipSetRecordLevel(std::int32_t level) {
    ua::Lock lock;
    float f = LevelToFactor(level);
    if (S().recId != -1) ua::Bridge().AdjustRxLevel(S().recSlot, f);
    if (S().allRecId != -1) ua::Bridge().AdjustRxLevel(S().allRecSlot, f);
    return 0;
}

__attribute__((visibility("default"))) std::int32_t PjsipStartAllRecord(const char* file) {
    ua::Lock lock;
    State& s = S();
    if (s.allRecId != -1) return 0;
    int id = -1, slot = -1;
    ua::Status st = CreateRecorder(file, "Error write All Recorder", &id, &slot);
    if (st != ua::kSuccess) return ReportError("Error Create All Recorder", st);
    // Stored before the links are made: if one fails, the recorder stays open and
    // PjsipStopAllRecord can still close it.
    s.allRecId = id;
    s.allRecSlot = slot;
    st = Connect(s.callSlot, slot);
    ua::Bridge().AdjustTxLevel(slot, 2.5f);
    if (st != ua::kSuccess) return ReportError("Error connect All Recorder to call", st);
    st = Connect(0, slot);
    if (st != ua::kSuccess) return ReportError("Error connect All Recorder to call", st);
    return 0;
}

__attribute__((visibility("default"))) std::int32_t PjsipStopAllRecord() {
    ua::Lock lock;
    State& s = S();
    if (s.allRecId == -1) return 0;
    int id = s.allRecId;
    s.allRecId = -1;
    s.allRecSlot = -1;
    return DestroyObj(id);
}

__attribute__((visibility("default"))) std::int32_t PjsipStartRecord(const char* file) {
    ua::Lock lock;
    State& s = S();
    if (s.recId != -1) return 0;
    int id = -1, slot = -1;
    ua::Status st = CreateRecorder(file, "Error write Recorder", &id, &slot);
    if (st != ua::kSuccess) return ReportError("Error Create Recorder", st);
    s.recId = id;
    s.recSlot = slot;
    // Only the call is linked, not the microphone or a player. The status of a failed link is
    // returned without an error event, and the recorder stays open.
    st = Connect(s.callSlot, slot);
    ua::Bridge().AdjustTxLevel(slot, 2.0f);
    return st;
}

__attribute__((visibility("default"))) std::int32_t PjsipStopRecord() {
    ua::Lock lock;
    State& s = S();
    if (s.recId == -1) return 0;
    int id = s.recId;
    s.recId = -1;
    s.recSlot = -1;
    return DestroyObj(id);
}

__attribute__((visibility("default"))) std::int32_t PjsipStartPlay(const char* file) {
    ua::Lock lock;
    State& s = S();
    // Runs while cachePlay still describes the old player, as that flag decides between unlinking
    // and destroying it.
    StopCurrentPlayer();
    s.playerFile = file ? file : "";
    int id = -1;
    ua::Status st = CreatePlayer(file, &id);
    if (st != ua::kSuccess) return ReportError("Error Create Player", st);
    s.playerId = id;
    s.playerSlot = SlotOf(id);
    auto p = PlayerOf(id);
    if (!p) return ReportError("Error set eof cb", ua::kEInval);
    // The handler captures the id, not p: a shared pointer held inside the player itself would
    // keep it alive for ever.
    p->SetEofHandler([id] { return HandlePlayerEof(id); });
    st = ConnectPlayer();
    s.cachePlay = false;
    return st;
}

__attribute__((visibility("default"))) std::int32_t PjsipStopPlay() {
    ua::Lock lock;
    return StopCurrentPlayer();
}

__attribute__((visibility("default"))) std::int32_t PjsipPausePlay() {
    ua::Lock lock;
    if (S().playerId == -1) return 0;
    // The player stays current, so PjsipResumePlay can link it again.
    return DisconnectPlayer(S().playerSlot);
}

__attribute__((visibility("default"))) std::int32_t PjsipResumePlay() {
    ua::Lock lock;
    State& s = S();
    if (s.playerId == -1) return 0;
    // Makes the links of ConnectPlayer again but leaves the level alone, so one set by
    // PjsipSetPlayLevel is not overwritten.
    ua::Status st = Connect(s.playerSlot, s.callSlot);
    if (s.spkFlag) st = Connect(s.playerSlot, 0);
    if (s.allRecId != -1) st = Connect(s.playerSlot, s.allRecSlot);
    return st;
}

__attribute__((visibility("default"))) std::int32_t PjsipCacheLoadPlay(const char* file, std::int32_t* playerId) {
    ua::Lock lock;
    S().playerFile = file ? file : "";
    // Loading links nothing and leaves the current player running; the id is for
    // PjsipCacheStartPlay.
    int id = -1;
    ua::Status st = CreatePlayer(file, &id);
    if (st != ua::kSuccess) return ReportError("Error Create Player", st);
    if (playerId) *playerId = id;
    return 0;
}

__attribute__((visibility("default"))) std::int32_t PjsipCacheStartPlay(std::int32_t playerId) {
    ua::Lock lock;
    State& s = S();
    // Comes before the lookup, because it may destroy the old player, which could be the very one
    // asked for.
    StopCurrentPlayer();
    auto p = PlayerOf(playerId);
    if (!p) return ua::kEInval;
    p->SetEofHandler([playerId] { return HandleCachePlayerEof(playerId); });
    s.playerId = playerId;
    // An earlier stop may have left the player in the middle of its file.
    p->Rewind();
    s.playerSlot = SlotOf(playerId);
    ua::Status st = ConnectPlayer();
    // Set only now, as StopCurrentPlayer above needed the old value; from here on a stop unlinks
    // this player and keeps it loaded.
    s.cachePlay = true;
    return st;
}

__attribute__((visibility("default"))) std::int32_t PjsipCacheStopPlay() {
    ua::Lock lock;
    return CacheStopPlay();
}

}  // extern "C"
