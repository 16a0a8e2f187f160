// The user-agent core: what the wrapper module expects of "the SIP stack".
// SIP transactions, dialogs, registration, SDP and RTP come from libre; this
// layer adds accounts, calls with invite-session states and codes, codec
// priorities, the message-logging hooks and the conference bridge.
//
// Threads: libre's loop runs on a worker thread of the core. Every function
// here enters that loop under one recursive lock (Lock()), so callbacks run on
// the worker thread, or at once on the calling thread when a call causes them.
// The calls' RTP is read on the media clock's thread before each tick (into
// each call's jitter buffer, under the same lock), so onDtmfDigit runs there,
// at most a frame after the digit's packet arrived; the tick then takes the
// audio out of the buffers. A call's RTP socket leaves the clock's loop on
// that thread, at its next step, before it closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sip_library/ua/conf.h"
#include "sip_library/ua/log.h"
#include "sip_library/ua/status.h"

namespace ua {

constexpr int kMaxCalls = 4;
constexpr int kMaxAccounts = 8;

enum InvState {
    INV_NULL = 0,
    INV_CALLING = 1,
    INV_INCOMING = 2,
    INV_EARLY = 3,
    INV_CONNECTING = 4,
    INV_CONFIRMED = 5,
    INV_DISCONNECTED = 6,
    INV_TERMINATED = 7,
};
const char* InvStateName(int state);  // "NULL" ... "DISCONNCTD", "TERMINATED"

enum MediaStatus { MEDIA_NONE = 0, MEDIA_ACTIVE = 1, MEDIA_LOCAL_HOLD = 2, MEDIA_REMOTE_HOLD = 3, MEDIA_ERROR = 4 };

enum Role { ROLE_UAC = 0, ROLE_UAS = 1 };

// What caused a change of call state: the SIP message received or sent.
struct CallEvent {
    bool hasMessage = false;
    bool received = false;
    int statusCode = 0;  // of a response
    bool hasBody = false;
};

struct CallInfo {
    int id = -1;
    int accId = -1;
    Role role = ROLE_UAC;
    int state = INV_NULL;
    std::string stateText;
    int lastStatus = 0;
    std::string lastStatusText;
    std::string localInfo;
    std::string remoteInfo;  // "\"name\" <sip:user@host>" or "<sip:user@host>"
    int mediaStatus = MEDIA_NONE;
    int confSlot = -1;       // bridge slot of the call's audio, -1 without media
    bool hasMedia = false;
    std::string codec;       // negotiated, e.g. "PCMU/8000"
};

struct AccountInfo {
    int id = -1;
    std::string uri;
    bool hasRegistrar = false;
    int statusCode = 0;      // of the last REGISTER transaction, 408 on time-out
    std::string statusText;
    bool online = false;
    int expires = 0;
};

struct Callbacks {
    std::function<void(int accId, int callId)> onIncomingCall;
    std::function<void(int callId, const CallEvent& e)> onCallState;
    std::function<void(int callId)> onCallMediaState;
    std::function<void(int callId, int digit)> onDtmfDigit;
    std::function<void(int accId)> onRegState;
};

struct Config {
    Callbacks cb;
    std::string userAgent = "pjsip_vr";
};

struct LogConfig {
    int level = 5;
    int consoleLevel = 4;
    LogWriterFn writer;  // empty: standard error
};

struct MediaConfig {
    unsigned clockRate = 8000;
    unsigned channels = 1;
};

// Seen by the message-logging hooks: one SIP message as it went on the wire.
struct WireMsg {
    bool request = false;
    const char* data = nullptr;
    int len = 0;
    std::string info;       // "Request msg INVITE/cseq=1 (...)" / "Response msg 200/INVITE/cseq=1"
    std::string transport;  // "UDP"
    std::string addr;       // the far address
    int port = 0;
};

struct Module {
    std::string name;
    int priority = 0;
    std::function<bool(const WireMsg&)> onRxRequest, onRxResponse, onTxRequest, onTxResponse;
};

struct Credential {
    std::string realm, scheme, username, data;  // data: the plain-text password
};

struct AccountConfig {
    std::string id;         // "sip:user@server"
    std::string regUri;     // "sip:server"; empty: no registration
    std::vector<Credential> cred;
    int rtpPort = 4000;
    unsigned regTimeout = 300;
    unsigned regRetryInterval = 300;
    unsigned regFirstRetryInterval = 0;  // 0: the retry interval
};

// ---- life cycle --------------------------------------------------------------
Status Create();
Status Init(const Config& cfg, const LogConfig& log, const MediaConfig& media);
Status Start();
Status Destroy();
// Stops the media clock and the worker thread and releases nothing: run at
// the end of the process (and when the library is unloaded), so that no
// thread of the library runs on while the objects it uses are destroyed.
// Bounded: waits at most about two seconds for the lock and for the worker.
void Halt();
bool IsRunning();
// Waits (without the lock) until every un-REGISTER and every BYE or
// CANCEL of an account let go (AccDel, Destroy) has had its final answer,
// at most `ms`; true when none is left. Destroy waits kEndWaitMs so.
constexpr unsigned kEndWaitMs = 1000;
bool WaitForPendingEnds(unsigned ms);
// The same for the ends of one account let go: `ticket` as AccDel gave it.
bool WaitForAccountEnds(unsigned ticket, unsigned ms);
// The null sound device: the media clock runs with silence in and nothing out.
Status SetNullSoundDevice();
// The sound device: ALSA "default" when it opens, else a failure status.
Status SetSoundDevice(int captureDev, int playbackDev);
Status GetSoundDevices(int* captureDev, int* playbackDev);

// The one library lock: every export enters the core under it.
class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// ---- transport, modules ------------------------------------------------------
// One UDP transport on the local port (0: any). The address it binds is the
// environment's PJSIP_VR_LOCAL_ADDR when set, else the machine's default
// source address, else 127.0.0.1.
Status TransportCreateUdp(int port, int* transportId);
int TransportPort();
Status RegisterModule(const Module& m);
Status UnregisterModule(const std::string& name);

// ---- accounts ----------------------------------------------------------------
Status AccAdd(const AccountConfig& cfg, bool isDefault, int* accId);
Status AccSetOnlineStatus(int accId, bool online);
// Hangs up the account's calls and lets the account go: a registered one
// sends its un-REGISTER (answering a challenge as its REGISTER did).
// `endTicket`, when given, names what of the account still ends (its
// un-REGISTER, its calls' BYEs) for WaitForAccountEnds; 0 when nothing.
Status AccDel(int accId, unsigned* endTicket = nullptr);
Status AccGetInfo(int accId, AccountInfo* info);
bool AccIsValid(int accId);
// For tests: sees each wait (ms) an account schedules before it retries a
// failed registration and gives the wait to use. Empty: the waits as they are.
using RegRetryHook = std::function<std::uint64_t(int accId, std::uint64_t ms)>;
void SetRegRetryHookForTests(RegRetryHook hook);

// ---- calls -------------------------------------------------------------------
Status CallMakeCall(int accId, const std::string& dstUri, int* callId);
Status CallAnswer(int callId, int code);
Status CallHangup(int callId, int code);
void CallHangupAll();
Status CallGetInfo(int callId, CallInfo* info);
bool CallIsActive(int callId);
int CallGetMaxCount();
Status CallDialDtmf(int callId, const std::string& digits);
Status CodecSetPriority(const std::string& name, int priority);
int CodecGetPriority(const std::string& name);  // -1 when unknown

// ---- media ---------------------------------------------------------------------
Conf& Bridge();
unsigned ClockRate();

}  // namespace ua
