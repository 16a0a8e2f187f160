// cPjsip: binding of the SIP library, its start with port retries, the
// wrapped exports, the hook on the main window and the decoding of the
// library's event records into the class's events.
#include "service/telephony/cpjsip.h"

#include <dlfcn.h>

#include <QByteArray>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <cstring>

#include "platform/core/codec.h"
#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "service/foundation/dictionary.h"
#include "service/foundation/value.h"
#include "service/foundation/vb_random.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "service/telephony/event_records.h"
#include "service/telephony/modpjsip.h"
#include "sip_library/pjsip_vr.h"

namespace {
// A client's logout waits at most this long for the library's call.
constexpr std::uint32_t kLogoutServingLimitMs = 2000;

QString U(const char* s) { return QString::fromUtf8(s); }

// The position in a list is the index the callers pass. For the microphone, index 0 gives -128, 2
// gives 0 and 7 gives 512; for the speaker, index 3 gives 0 and 16 gives 960. A value inserted in
// the middle shifts the meaning of the indexes after it.
const char kMicLevels[] = "-128,-64,0,64,128,256,384,512";
const char kSpkLevels[] = "-128,-64,-32,0,128,256,320,384,448,512,576,640,704,768,832,896,960";

// ---- the binding ----------------------------------------------------------------------

const PjsipApi* g_testApi = nullptr;
// Filled once by loadLibrary(). Nothing here closes g_handle, so the pointers copied out of this
// table stay usable once the library is loaded.
PjsipApi g_api;
void* g_handle = nullptr;

// A missing export is traced and leaves its slot null, and the rest of the binding goes on; fn()
// meets the null at call time. The cast from dlsym's void* checks no types, so each signature in
// PjsipApi has to match the library's export exactly.
template <typename F>
void bind(F& slot, const char* name) {
    slot = reinterpret_cast<F>(::dlsym(g_handle, name));
    if (!slot) modTrace::Trace({"pjsip library lacks the export", name});
}

const PjsipApi* loadLibrary() {
    // The handle doubles as the mark that the binding is done. A failed dlopen leaves it null, so
    // the next call tries to load again.
    if (g_handle) return &g_api;
    const QString path = plat::ProgramFolder() + QStringLiteral("/libpjsip_vr.so");
    // RTLD_NOW makes an unresolved function fail here, where it is traced, rather than in the
    // middle of a call. RTLD_LOCAL keeps the library's symbols out of the lookup of libraries
    // loaded later.
    g_handle = ::dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!g_handle) {
        const char* err = ::dlerror();
        modTrace::Trace({"pjsip library cannot be loaded:", path, QString::fromLocal8Bit(err ? err : "")});
        return nullptr;
    }
    bind(g_api.Init, "PjsipInit");
    bind(g_api.Shutdown, "PjsipShutdown");
    bind(g_api.Register, "PjsipRegister");
    bind(g_api.Logout, "PjsipLogout");
    bind(g_api.MakeCall, "PjsipMakeCall");
    bind(g_api.Answer, "PjsipAnswer");
    bind(g_api.HangUp, "PjsipHangUp");
    bind(g_api.SendDtmf, "PjsipSendDtmf");
    bind(g_api.ConnectMic, "PjsipConnectMic");
    bind(g_api.ConnectSpk, "PjsipConnectSpk");
    bind(g_api.SetMicLevel, "PjsipSetMicLevel");
    bind(g_api.SetSpkLevel, "PjsipSetSpkLevel");
    bind(g_api.GetAdjustLevel, "PjsipGetAdjustLevel");
    bind(g_api.GetSignalLevel, "PjsipGetSignalLevel");
    bind(g_api.SetPlayLevel, "PjsipSetPlayLevel");
    bind(g_api.SetRecordLevel, "PjsipSetRecordLevel");
    bind(g_api.StartAllRecord, "PjsipStartAllRecord");
    bind(g_api.StopAllRecord, "PjsipStopAllRecord");
    bind(g_api.StartRecord, "PjsipStartRecord");
    bind(g_api.StopRecord, "PjsipStopRecord");
    bind(g_api.StartPlay, "PjsipStartPlay");
    bind(g_api.StopPlay, "PjsipStopPlay");
    bind(g_api.PausePlay, "PjsipPausePlay");
    bind(g_api.ResumePlay, "PjsipResumePlay");
    return &g_api;
}

// The export `member` of the binding, or nullptr (traced) when the call
// cannot be made.
template <typename F>
F fn(F PjsipApi::*member, const char* name) {
    // The table is fetched anew for each call, so a change made by SetApiForTests takes effect at
    // once. The result may be null, which is why the callers test it before use.
    const PjsipApi* api = cPjsip::Api();
    F f = api ? api->*member : nullptr;
    if (!f) modTrace::Trace({"pjsip call not available:", name});
    return f;
}

// Builds the slot and the traced name from one word: PJ(Init) becomes fn(&PjsipApi::Init,
// "PjsipInit").
#define PJ(member) fn(&PjsipApi::member, "Pjsip" #member)

// The library's switches are integers, and on is passed as -1 (all bits set), not as 1.
std::int32_t flag(bool on) { return on ? -1 : 0; }

// A draw of 0.5 gives 6138; draws from 0 to 1 stay within 6010 and 6266.
std::int32_t randomPort() { return rt::RoundToLong(double(VBRandom::Rnd()) * 256 + 6010); }

}  // namespace

// While a test table is set it wins, and the real library is not even loaded.
const PjsipApi* cPjsip::Api() { return g_testApi ? g_testApi : loadLibrary(); }

// Only the pointer is kept, so the table has to outlive its use.
void cPjsip::SetApiForTests(const PjsipApi* api) { g_testApi = api; }

// ---- life ---------------------------------------------------------------------------------

cPjsip::cPjsip() { modTrace::Trace("cPjsip initialize"); }

// ShutDown() returns at once when the library was not started, so the hook is taken off
// separately; a second UnHookPjsip() does nothing.
cPjsip::~cPjsip() {
    modTrace::Trace("cPjsip Terminate");
    ShutDown();
    UnHookPjsip();
    // An instance that was not owned by a shared pointer leaves no dangling
    // reference behind.
    if (modPjSip::CurrentPjsip.get() == this) modPjSip::CurrentPjsip.reset();
}

// ---- levels --------------------------------------------------------------------------------

std::int32_t cPjsip::LevelFrom(std::shared_ptr<Dictionary>& table, const char* list, std::int32_t& index) {
    // The table is built at the first use and kept by the caller's member, with positions from 0
    // as keys.
    if (!table) {
        table = std::make_shared<Dictionary>();
        const QStringList values = QString::fromLatin1(list).split(QLatin1Char(','));
        for (int i = 0; i < values.size(); ++i) table->Add(rt::Value(std::int32_t(i)), rt::Value(values[i].toInt()));
    }
    // The caller's index is changed too. For the microphone, 20 becomes 7 (level 512) and -1
    // becomes 0 (level -128), so the lookup cannot miss and the caller traces the index really
    // used.
    index = std::clamp(index, 0, table->Count() - 1);
    return table->Item(rt::Value(index)).ToLong();
}

void cPjsip::SetMicLevel(std::int32_t index) {
    std::int32_t level = LevelFrom(mMicLevels, kMicLevels, index);
    if (auto f = PJ(SetMicLevel)) f(level);
    modTrace::Trace({"sip mic level set to:", index});
}

void cPjsip::SetSpkLevel(std::int32_t index) {
    std::int32_t level = LevelFrom(mSpkLevels, kSpkLevels, index);
    if (auto f = PJ(SetSpkLevel)) f(level);
    modTrace::Trace({"sip spk level set to:", index});
}

// Both values stay as the caller set them when the library is not started or lacks the export, so
// they need a sensible start value. GetSignalLevel behaves the same way.
void cPjsip::GetAdjustLevel(std::int32_t& mic, std::int32_t& spk) {
    if (!initialized_) return;
    if (auto f = PJ(GetAdjustLevel)) f(&mic, &spk);
}

void cPjsip::SetPlayLevel(std::int32_t level) {
    if (auto f = PJ(SetPlayLevel)) f(level);
}

void cPjsip::SetRecordLevel(std::int32_t level) {
    if (auto f = PJ(SetRecordLevel)) f(level);
}

void cPjsip::ConnectMic(bool on) {
    if (!initialized_) return;
    if (auto f = PJ(ConnectMic)) f(flag(on));
}

void cPjsip::ConnectSpk(bool on) {
    if (!initialized_) return;
    if (auto f = PJ(ConnectSpk)) f(flag(on));
}

void cPjsip::GetSignalLevel(std::int32_t& mic, std::int32_t& spk) {
    if (!initialized_) return;
    if (auto f = PJ(GetSignalLevel)) f(&mic, &spk);
}

// ---- recording and playback ---------------------------------------------------------------------

std::int32_t cPjsip::StartAllRecord(const QString& file) {
    if (!initialized_) return -1;
    auto f = PJ(StartAllRecord);
    // The converted path is a temporary that lives until the end of this statement, so its pointer
    // holds only for the duration of the call.
    return f ? f(plat::ToAnsi(file).constData()) : -1;
}

std::int32_t cPjsip::StartRecord(const QString& file) {
    if (!initialized_) return -1;
    auto f = PJ(StartRecord);
    return f ? f(plat::ToAnsi(file).constData()) : -1;
}

void cPjsip::StopRecord() {
    if (!initialized_) return;
    if (auto f = PJ(StopRecord)) f();
}

void cPjsip::StopAllRecord() {
    if (!initialized_) return;
    if (auto f = PJ(StopAllRecord)) f();
}

void cPjsip::StartPlay(const QString& file) {
    if (!initialized_) return;
    if (auto f = PJ(StartPlay)) f(plat::ToAnsi(file).constData());
}

void cPjsip::StopPlay() {
    if (!initialized_) return;
    if (auto f = PJ(StopPlay)) f();
}

void cPjsip::PausePlay() {
    if (!initialized_) return;
    if (auto f = PJ(PausePlay)) f();
}

void cPjsip::ResumePlay() {
    if (!initialized_) return;
    if (auto f = PJ(ResumePlay)) f();
}

// ---- start, accounts and calls -------------------------------------------------------------------

std::int32_t cPjsip::Init(plat::HWND window, std::int32_t port) {
    // The module keeps the current instance; the one it held before ends
    // here (and puts the window's procedure back) unless someone else holds it.
    std::shared_ptr<cPjsip> self = weak_from_this().lock();
    // An instance without a shared owner, such as one on the stack, gets a pointer that compares
    // equal to this but owns nothing, so dropping it deletes nothing.
    if (!self) self = std::shared_ptr<cPjsip>(std::shared_ptr<cPjsip>(), this);  // not owned: no reference
    modPjSip::CurrentPjsip = self;
    HookPjsip(window);

    VBRandom::Randomize();
    // A port given by the caller is used for the first attempt only; the retries draw random ones.
    if (port == 0) port = randomPort();
    std::int32_t result = 0;
    // Five failures leave result at 0. Each is followed by a 500 ms wait, so a start that fails
    // throughout takes at least 2.5 seconds.
    for (int attempt = 0; attempt < 5; ++attempt) {
        MMain::ShowMessage(U("pjsip初始化，录音采集率:") + (modPjSip::record16k ? "16000" : "8000"));
        std::int32_t r = -1;  // the call could not be made
        if (auto f = PJ(Init))
            r = f(window, port, flag(modPjSip::UseSoundCard), flag(modPjSip::LogSip), flag(modPjSip::record16k));
        if (r == 0) {
            result = port;
            break;
        }
        // Another port would not help here, so the loop ends. The break also skips the Shutdown
        // below, which is why the -3 case has its own after the loop.
        if (r == pjsip_vr::kNoSoundDevice || r == 4) {
            MMain::ShowMessage(U("初始化失败，没有找到声卡设备或声卡设备被禁用！"));
            result = -3;
            break;
        }
        // Only a port can be tried anew; a want of descriptors is named as such.
        if (r == pjsip_vr::kOutOfDescriptors || r == pjsip_vr::kSystemOutOfDescriptors)
            MMain::ShowMessage(U("pjsip初始化失败，打开的文件过多，稍后重试"));
        else
            MMain::ShowMessage(U("本地端口初始化失败，尝试其他端口"));
        // Whatever the failed Init left behind is shut down before the next attempt calls Init
        // again.
        if (auto f = PJ(Shutdown)) f();
        MMain::WaitMs(500);
        if (Superseded()) {
            // A newer start ran inside the wait and owns the library now.
            modTrace::Trace("pjsip start given up: a newer start took the window over");
            // Only this instance's hook is removed. Calling Shutdown here would stop the library
            // under the newer instance.
            UnHookPjsip();
            return 0;
        }
        port = randomPort();
    }
    // The sole place that sets initialized_. Until then the audio, recording and playback methods
    // that test it do nothing, and ShutDown() leaves the library alone.
    if (result > 0) {
        initialized_ = true;
        return result;
    }
    // A start that failed leaves the library shut down (the next start
    // begins from scratch) and the window's procedure as it found it.
    if (result == -3)
        if (auto f = PJ(Shutdown)) f();
    UnHookPjsip();
    return result;
}

// Compares addresses, so it also holds once CurrentPjsip has been emptied.
bool cPjsip::Superseded() const { return modPjSip::CurrentPjsip.get() != this; }

// Makes the same library call as Register() but leaves mServer and accId_ alone, so a trial does
// not redirect later calls. The account is not logged out here; the caller gets its id.
std::int32_t cPjsip::TestRegister(const QString& server, const QString& user, const QString& password) {
    std::int32_t id = -1;
    auto f = PJ(Register);
    if (!f) return -1;
    std::int32_t r = f(plat::ToAnsi(server).constData(), plat::ToAnsi(user).constData(),
                       plat::ToAnsi(password).constData(), &id);
    return r == 0 ? id : -1;
}

std::int32_t cPjsip::Register(const QString& server, const QString& user, const QString& password) {
    std::int32_t id = -1;
    auto f = PJ(Register);
    if (!f) return -1;
    std::int32_t r = f(plat::ToAnsi(server).constData(), plat::ToAnsi(user).constData(),
                       plat::ToAnsi(password).constData(), &id);
    // A refused registration returns before the members change, so the earlier server and account
    // id stay in force.
    if (r != 0) return -1;
    mServer = server;
    accId_ = id;
    return id;
}

void cPjsip::Logout(std::int32_t accountId) {
    if (auto f = PJ(Logout)) f(accountId);
}

void cPjsip::LogoutServing(std::int32_t accountId) {
    auto f = PJ(Logout);
    if (!f) return;
    // The worker captures copies and not this, so it does not depend on the instance surviving the
    // wait. The flag is stored before Wake(), so the woken wait finds it true.
    auto done = std::make_shared<std::atomic<bool>>(false);
    plat::EventLoop* loop = &plat::Loop();
    std::thread worker([f, accountId, done, loop] {
        f(accountId);
        done->store(true);
        loop->Wake();
    });
    // The library's own limit is a second; this one only bounds a library
    // that does not keep it.
    plat::WaitMs(kLogoutServingLimitMs, [&done] { return done->load(); });
    // Needed even when the flag is already set: destroying a std::thread that was not joined ends
    // the program.
    worker.join();
}

bool cPjsip::MakeCall(std::int32_t accountId, const QString& number) {
    auto f = PJ(MakeCall);
    if (!f) return false;
    // Register() has to succeed first, since it supplies the server after the @.
    const QString uri = QStringLiteral("sip:") + number + QLatin1Char('@') + mServer;
    return f(accountId, plat::ToAnsi(uri).constData()) == 0;
}

void cPjsip::Answer(std::int32_t accountId, std::int32_t callId, std::int32_t code) {
    if (auto f = PJ(Answer)) f(accountId, callId, code);
}

void cPjsip::HangUp(std::int32_t accountId, std::int32_t callId) {
    if (auto f = PJ(HangUp)) f(accountId, callId, 0);
}

void cPjsip::SendDTMF(const QString& digits) {
    if (auto f = PJ(SendDtmf)) f(plat::ToAnsi(digits).constData());
}

void cPjsip::ShutDown() {
    if (!initialized_) return;
    // Cleared before the library call, so a ShutDown() reached again meanwhile returns at once.
    // The hook comes off last, so events sent during the shutdown still find their procedure.
    initialized_ = false;
    if (auto f = PJ(Shutdown)) f();
    UnHookPjsip();
}

// ---- the hook ------------------------------------------------------------------------------------

void cPjsip::HookPjsip(plat::HWND window) {
    modTrace::Trace("HookPjsip");
    if (hookToken_ != 0) UnHookPjsip();  // never two hooks of one instance
    mHwnd = window;
    // The hook serves this instance, whichever instance is current: an
    // older hook still below a newer one hands other messages down the
    // chain, never back up to the newer one.
    plat::Hook h = plat::InstallWndProc(window, modPjSip::PjsipWndProcFor(weak_from_this(), this));
    // A token of 0 means no hook was installed; then no previous procedure is kept and
    // UnHookPjsip() has nothing to remove.
    hookToken_ = h.token;
    mPrevWndProc = h.token ? h.previous : plat::WndProc{};
}

void cPjsip::UnHookPjsip() {
    modTrace::Trace("UnHookPjsip");
    if (hookToken_ == 0) return;
    plat::RemoveWndProc(mHwnd, hookToken_);
    hookToken_ = 0;
    mPrevWndProc = {};
}

plat::LRESULT cPjsip::WinProc(const plat::Msg& m) {
    if (m.message == pjsip_vr::kSipEventMessage) {
        const SipEventFields e = DecodeSipEvent(m.record);
        // The event handlers run inside this call, so a slow one holds up the window's other
        // messages.
        ProcPjsipMessage(e.account, e.type, e.callId, e.code, e.text);
        return 0;
    }
    if (mPrevWndProc) return mPrevWndProc(m);
    return 0;
}

// Two members carry state between records: mCallId is the confirmed call, or -1, and
// mEarlyReported limits the early event to one report. Handlers are optional, and calling an empty
// std::function throws, so each is tested first.
void cPjsip::ProcPjsipMessage(std::int32_t account, std::int32_t type, std::int32_t callId, std::int32_t code,
                              const QString& text) {
    switch (type) {
    case pjsip_vr::SipEventInitialized:
        modTrace::Trace("Initialized");
        mCallId = -1;
        break;
    case pjsip_vr::SipEventIncomingCall:
        modTrace::Trace({"incoming call", text});
        if (OnRing) OnRing(modPjSip::ParseSipCaller(text), callId);
        break;
    case pjsip_vr::SipEventCallState:
        modTrace::Trace({"call state:", text});
        if (text == QLatin1String("CALLING")) {
            if (OnDial) OnDial("call id is " + QString::number(callId));
        } else if (text == QLatin1String("DISCONNCTD")) {
            modTrace::Trace({"Disconnect Reason", code});
            // Both members are reset before a handler runs, so a handler that dials again starts
            // from a clean state. Code 200 counts as a normal end; any other, say 486, goes to
            // OnFailConnected as the reason.
            mEarlyReported = false;
            mCallId = -1;
            if (code == 200) {
                if (OnDisconnected) OnDisconnected(QString(), callId);
            } else {
                if (OnFailConnected) OnFailConnected(QString(), callId, code);
            }
        } else if (text == QLatin1String("EARLY")) {
            mCallId = -1;
            // The state can arrive repeatedly while the far end rings. EARLY, EARLY, CONFIRMED
            // raises OnEarlyConnected once, and CONFIRMED rearms it.
            if (!mEarlyReported) {
                mEarlyReported = true;
                if (OnEarlyConnected) OnEarlyConnected(QString(), callId);
            }
        } else if (text == QLatin1String("CONFIRMED")) {
            mEarlyReported = false;
            // Kept for the media record. In local SIP mode OnConnected is held back here and
            // raised by the media state instead.
            mCallId = callId;
            if (!MMain::localSipMode && OnConnected) OnConnected(QString(), callId);
        }
        break;
    case pjsip_vr::SipEventMediaState:
        modTrace::Trace({"media state:", code});
        // Reports the remembered call, not the record's own id: CONFIRMED for call 3 followed by
        // media code 1 raises OnConnected with 3. Without a confirmed call mCallId is -1 and the
        // record is only traced.
        if (MMain::localSipMode && code == 1 && mCallId >= 0 && OnConnected) OnConnected(QString(), mCallId);
        break;
    case pjsip_vr::SipEventDtmf:
        modTrace::Trace({"dtmf", code});
        // The code is a character code, not the digit's value: 49 gives "1" and 35 gives "#". The
        // mask keeps it within one UTF-16 unit.
        if (OnDTMF) OnDTMF(callId, QString(QChar(char16_t(code & 0xFFFF))));
        break;
    case pjsip_vr::SipEventCallOut:
        modTrace::Trace({"Call Out", text});
        break;
    case pjsip_vr::SipEventPlayEnd:
        modTrace::Trace("playend");
        if (OnFilePlayed) OnFilePlayed(text);
        break;
    case pjsip_vr::SipEventError:
        modTrace::Trace({"pjsip Error:", text});
        if (OnError) OnError(text);
        break;
    case pjsip_vr::SipEventLog:
        if (!text.isEmpty()) modTrace::Trace({"pjsip sip msg:", text});
        break;
    case pjsip_vr::SipEventRegState:
        modTrace::Trace({"register state:", code, " status:", text});
        if (OnRegState) OnRegState(account, code, text);
        break;
    default:
        modTrace::Trace({"Unknown Message", text});
        break;
    }
}
