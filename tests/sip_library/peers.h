// Real peers for the SIP library tests: kamailio as registrar and proxy and
// baresip as the far end, each started by the test on 127.0.0.1 on ports the
// test picks, with configurations written into a temporary folder, and
// stopped by the test. Plus the loaded library and a test window.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/winmsg.h"
#include "sip_library/pjsip_vr.h"

namespace sipt {

// A UDP and TCP port on 127.0.0.1 that nothing holds right now, with the
// next port free as well (RTP and RTCP).
int FreePort();

// Starts the SIP library with `init(port)` on `port`, picked free a moment
// before; when that start failed because a program that is not a test took
// the port meanwhile (it binds no more), shuts the library down with
// `shutdown` and starts it again on a fresh port, as the peers do. `port` is
// left at the one used; the last start's result.
int InitOnFreshPortWhenTaken(int& port, const std::function<int(int)>& init, const std::function<int()>& shutdown);
// The same on a port it picks itself.
int InitOnAFreePort(const std::function<int(int)>& init, const std::function<int()>& shutdown);

// The full path of a program found on $PATH; empty when it is not there.
std::string FindOnPath(const std::string& program);
// The folder of a program's loadable modules, searched from where the
// program lies (<prefix>/lib[64][/<arch>]/<name>/modules) for one holding
// `probe`; empty when none does.
std::string ModuleDir(const std::string& programPath, const std::string& name, const std::string& probe);

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

// A child process started from an argument list (no shell), with its
// standard input on a pipe and its output collected line by line.
class Process {
public:
    Process() = default;
    ~Process();
    // False when the program could not be started (error() says why).
    bool Start(const std::vector<std::string>& argv, const std::string& cwd = {});
    const std::string& error() const { return error_; }
    // Waits until a line containing `text` appeared (since `from`, a line
    // index), up to `ms`; returns the index of the line, or -1 when none
    // came in time or the process closed its output without one.
    int WaitLine(const std::string& text, int ms, size_t from = 0);
    size_t LineCount();
    // The line at `index` (empty when there is none yet).
    std::string Line(size_t index);
    std::string Output();
    void Send(const std::string& text);
    void Stop();
    bool Running();
    // Waits up to `ms` for the process to end by itself and reaps it; its
    // output is complete after the Stop that follows.
    bool WaitExit(int ms);
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    bool exited_ = false;
    bool outputEnded_ = false;  // the reader saw the end of its output
    int in_ = -1, out_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::string partial_;
    std::string error_;
};

struct SipUser {
    std::string name, password;
    // How the registrar meets this user's REGISTER with a wrong password:
    // 403, or a new challenge (401), as most registrars answer; kSilent
    // answers none of the user's REGISTER requests (they time out).
    enum Refusal { kForbidden, kChallengeAgain, kSilent } refusal = kForbidden;
};

// A peer program started by a test. When Start fails, Failure() tells why
// and what the program printed; a suite that starts its peers once keeps
// that text and fails each case with it.
class Peer {
public:
    void Stop() { proc_.Stop(); }
    int port() const { return port_; }
    Process& proc() { return proc_; }
    std::string Failure();

protected:
    // Runs `startOnce` (which picks the peer's ports and starts it) again
    // with new ports while the try failed and the peer said a port it was
    // given was taken meanwhile, up to 5 times; what the last try returned.
    bool StartOnFreePorts(const std::function<bool()>& startOnce);
    bool Fail(const std::string& why);
    TempDir dir_;
    Process proc_;
    int port_ = 0;
    std::string why_;
};

class Kamailio : public Peer {
public:
    // Registrar with Digest (a wrong password refused as the user's
    // refusal says, one contact per user) and stateful proxy for the users.
    bool Start(const std::vector<SipUser>& users);
    // Starts it again on the same port with the same users (the contacts
    // it held are gone, as after a crash of the server).
    bool Restart();
    // One command over its control socket (kamcmd), e.g. "ul.dump"; the
    // command's output, empty when it could not be run.
    std::string Rpc(const std::string& command);
    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    std::string program_;
};

struct BaresipOptions {
    std::string user, password;
    int kamailioPort = 0;
    bool autoAnswer = true;
    std::string source = "ausine,440";   // audio source module,device
    int sourceRate = 48000, sourceChannels = 2;  // what ausine needs; a file source takes its file's
    std::string recordDir;               // when set: the sndfile module records there
    bool control = false;                // the ctrl_tcp module listens on a port of its own
    std::string displayName;             // when set: sent in quotes before its address
    bool statusLine = true;              // false: no call status line on its console
};

class Baresip : public Peer {
public:
    bool Start(const BaresipOptions& o);
    // Keys typed on its console (digits during a call are sent as DTMF).
    void Type(const std::string& keys) { proc_.Send(keys); }
    void Command(const std::string& cmd) { proc_.Send(cmd + "\n"); }
    std::string uri() const { return "sip:" + user_ + "@127.0.0.1:" + std::to_string(kport_); }
    // Where its ctrl_tcp module listens (BaresipOptions::control).
    int controlPort() const { return controlPort_; }

private:
    bool StartOnce(const std::string& program, const std::string& modules, const BaresipOptions& o);
    int kport_ = 0;
    int controlPort_ = 0;
    std::string user_;
};

// ---- the library, loaded by name from the program folder ------------------------

struct Api {
    void* handle = nullptr;
    decltype(&PjsipInit) Init = nullptr;
    decltype(&PjsipShutdown) Shutdown = nullptr;
    decltype(&PjsipRegister) Register = nullptr;
    decltype(&PjsipLogout) Logout = nullptr;
    decltype(&PjsipMakeCall) MakeCall = nullptr;
    decltype(&PjsipAnswer) Answer = nullptr;
    decltype(&PjsipHangUp) HangUp = nullptr;
    decltype(&PjsipSendDtmf) SendDtmf = nullptr;
    decltype(&PjsipConnectMic) ConnectMic = nullptr;
    decltype(&PjsipConnectSpk) ConnectSpk = nullptr;
    decltype(&PjsipSetMicLevel) SetMicLevel = nullptr;
    decltype(&PjsipSetSpkLevel) SetSpkLevel = nullptr;
    decltype(&PjsipGetAdjustLevel) GetAdjustLevel = nullptr;
    decltype(&PjsipGetSignalLevel) GetSignalLevel = nullptr;
    decltype(&PjsipSetPlayLevel) SetPlayLevel = nullptr;
    decltype(&PjsipSetRecordLevel) SetRecordLevel = nullptr;
    decltype(&PjsipStartAllRecord) StartAllRecord = nullptr;
    decltype(&PjsipStopAllRecord) StopAllRecord = nullptr;
    decltype(&PjsipStartRecord) StartRecord = nullptr;
    decltype(&PjsipStopRecord) StopRecord = nullptr;
    decltype(&PjsipStartPlay) StartPlay = nullptr;
    decltype(&PjsipStopPlay) StopPlay = nullptr;
    decltype(&PjsipPausePlay) PausePlay = nullptr;
    decltype(&PjsipResumePlay) ResumePlay = nullptr;
    decltype(&PjsipCacheLoadPlay) CacheLoadPlay = nullptr;
    decltype(&PjsipCacheStartPlay) CacheStartPlay = nullptr;
    decltype(&PjsipCacheStopPlay) CacheStopPlay = nullptr;
    int found = 0;  // how many of the 27 exports were found
};
// Loads libpjsip_vr.so from $VOSTREL_BIN_DIR (the program folder).
Api& Lib();
std::string LibPath();

// A test window that keeps every 3033 record it receives.
class EventWindow {
public:
    EventWindow();
    ~EventWindow();
    plat::HWND hwnd() const { return hwnd_; }
    // Pumps posted messages until pred holds or ms passed.
    bool Wait(const std::function<bool()>& pred, int ms = 5000);
    // Waits for an event matching `match` past index `from`; its index or -1.
    int WaitEvent(const std::function<bool(const pjsip_vr::SipEventRecord&)>& match, int ms = 5000,
                  size_t from = 0);
    std::vector<pjsip_vr::SipEventRecord> events;
    std::vector<plat::WPARAM> slots;
    static std::string Text(const pjsip_vr::SipEventRecord& r) { return std::string(r.Text, r.TextLen); }

private:
    plat::HWND hwnd_ = 0;
};

}  // namespace sipt
