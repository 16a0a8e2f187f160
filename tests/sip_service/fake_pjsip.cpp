/*
 * Stands in for the SIP library with a table of functions that write each call as a line of text
 * into one shared state and answer with results a test has set there beforehand. A test calls
 * Reset, hands Table() to the phone under test, sets results through S(), and afterwards reads the
 * recorded lines back, filtered by Named if need be. No sound or network is involved; the only
 * event raised here is the disconnection that HangUp can post to the window given to the last
 * Init.
 */
#include "tests/sip_service/fake_pjsip.h"

#include <mutex>
#include <stdexcept>

#include "platform/core/winmsg.h"
#include "tests/sip_service/sip_test_util.h"

namespace fakesip {
namespace {
State g_state;
QString n(std::int32_t v) { return QString::number(v); }
// A logout for a client runs on a thread of its own.
std::mutex g_recMu;
// Appends under the lock because calls can arrive from two threads at once, and a QStringList does
// not tolerate concurrent appends.
void rec(const QString& s) {
    std::lock_guard<std::mutex> lock(g_recMu);
    g_state.calls << s;
}
constexpr std::int32_t kAlreadyCreated = 70013;  // the stack's "invalid operation"

std::int32_t Init(std::int32_t hwnd, std::int32_t port, std::int32_t snd, std::int32_t log, std::int32_t k16) {
    g_state.window = hwnd;
    rec("Init " + n(port) + " " + n(snd) + " " + n(log) + " " + n(k16));
    // A second Init without a Shutdown between is refused, and it leaves the queue of results
    // untouched.
    if (g_state.created) return kAlreadyCreated;
    // Set even when the result below is a failure, so a caller has to shut down before it retries.
    // With initResults {120098, 120098}, two failures each followed by Shutdown lead to a third
    // Init that returns 0.
    g_state.created = true;
    if (g_state.initResults.empty()) return 0;
    std::int32_t r = g_state.initResults.front();
    g_state.initResults.pop_front();
    return r;
}
std::int32_t Shutdown() {
    rec("Shutdown");
    g_state.created = false;
    return 0;
}
std::int32_t Register(const char* server, const char* user, const char* pass, std::int32_t* acc) {
    rec(QString("Register %1 %2 %3").arg(server, user, pass));
    if (g_state.registerRaises > 0) {
        --g_state.registerRaises;
        throw std::runtime_error("Register raised an error");
    }
    // A failure leaves both *acc and nextAccount alone, so the next success still gets the number
    // that was due.
    if (g_state.registerResult != 0) return g_state.registerResult;
    *acc = g_state.nextAccount++;
    return 0;
}
std::int32_t Logout(std::int32_t acc) { rec("Logout " + n(acc)); return 0; }
std::int32_t MakeCall(std::int32_t acc, const char* uri) { rec("MakeCall " + n(acc) + " " + uri); return g_state.makeCallResult; }
std::int32_t Answer(std::int32_t a, std::int32_t c, std::int32_t code) { rec("Answer " + n(a) + " " + n(c) + " " + n(code)); return 0; }
std::int32_t HangUp(std::int32_t a, std::int32_t c, std::int32_t code) {
    rec("HangUp " + n(a) + " " + n(c) + " " + n(code));
    // Serves as switch and as status code: 0 posts nothing, 200 posts a disconnection with code
    // 200. The record is posted, so its handler runs only once messages are dispatched, after
    // HangUp has returned.
    if (g_state.hangUpDisconnects)
        plat::PostMessage(g_state.window, 3033, 0, 3,
                          siptest::MakeRecord(a, 2, c, g_state.hangUpDisconnects, "DISCONNCTD"));
    return 0;
}
std::int32_t SendDtmf(const char* d) { rec(QString("SendDtmf ") + d); return 0; }
std::int32_t ConnectMic(std::int32_t f) { rec("ConnectMic " + n(f)); return 0; }
std::int32_t ConnectSpk(std::int32_t f) { rec("ConnectSpk " + n(f)); return 0; }
std::int32_t SetMicLevel(std::int32_t l) { rec("SetMicLevel " + n(l)); g_state.micLevel = l; return 0; }
std::int32_t SetSpkLevel(std::int32_t l) { rec("SetSpkLevel " + n(l)); g_state.spkLevel = l; return 0; }
std::int32_t GetAdjustLevel(std::int32_t* m, std::int32_t* s) {
    rec("GetAdjustLevel");
    *m = g_state.adjustMic;
    *s = g_state.adjustSpk;
    return 0;
}
std::int32_t GetSignalLevel(std::int32_t* m, std::int32_t* s) { rec("GetSignalLevel"); *m = 7; *s = 9; return 0; }
std::int32_t SetPlayLevel(std::int32_t l) { rec("SetPlayLevel " + n(l)); return 0; }
std::int32_t SetRecordLevel(std::int32_t l) { rec("SetRecordLevel " + n(l)); return 0; }
// The path's bytes are read as UTF-8, so a test expecting a CP936 path must convert it the same
// way.
std::int32_t StartAllRecord(const char* f) { rec(QString("StartAllRecord ") + f); return g_state.startAllRecordResult; }
std::int32_t StopAllRecord() { rec("StopAllRecord"); return 0; }
std::int32_t StartRecord(const char* f) { rec(QString("StartRecord ") + f); return g_state.startRecordResult; }
std::int32_t StopRecord() { rec("StopRecord"); return 0; }
std::int32_t StartPlay(const char* f) { rec(QString("StartPlay ") + f); return 0; }
std::int32_t StopPlay() { rec("StopPlay"); return 0; }
std::int32_t PausePlay() { rec("PausePlay"); return 0; }
std::int32_t ResumePlay() { rec("ResumePlay"); return 0; }

const PjsipApi kTable = [] {
    PjsipApi a;
    a.Init = Init; a.Shutdown = Shutdown; a.Register = Register; a.Logout = Logout; a.MakeCall = MakeCall;
    a.Answer = Answer; a.HangUp = HangUp; a.SendDtmf = SendDtmf; a.ConnectMic = ConnectMic;
    a.ConnectSpk = ConnectSpk; a.SetMicLevel = SetMicLevel; a.SetSpkLevel = SetSpkLevel;
    a.GetAdjustLevel = GetAdjustLevel; a.GetSignalLevel = GetSignalLevel; a.SetPlayLevel = SetPlayLevel;
    a.SetRecordLevel = SetRecordLevel; a.StartAllRecord = StartAllRecord; a.StopAllRecord = StopAllRecord;
    a.StartRecord = StartRecord; a.StopRecord = StopRecord; a.StartPlay = StartPlay; a.StopPlay = StopPlay;
    a.PausePlay = PausePlay; a.ResumePlay = ResumePlay;
    return a;
}();
}  // namespace

// The added space makes whole words match: "Answer 1" finds "Answer 1 2 200" but not "Answer 10 2
// 200".
QStringList State::Named(const QString& prefix) const {
    QStringList out;
    for (const QString& c : calls)
        if (c == prefix || c.startsWith(prefix + ' ')) out << c;
    return out;
}

State& S() { return g_state; }
// Assigns in place, so references obtained from S() stay valid and see the fresh state.
void Reset() { g_state = State{}; }
const PjsipApi* Table() { return &kTable; }

}  // namespace fakesip
