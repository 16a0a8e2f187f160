/*
 * Runs the far ends of the SIP tests as real programs and gives the tests their ports, temporary
 * files, library entry points and event window. Process is the base: it forks a program, collects
 * its output in a reader thread under one mutex and ends the program's whole process group.
 * Kamailio and Baresip write their configuration into a temporary folder, start through Peer's
 * port retry and report success once the program has answered or registered. Kamailio has to be up
 * first, because Baresip takes its port and waits for a registration there. Lib loads the shared
 * library by path, and EventWindow turns its posted records into a list that tests poll.
 */
#include "tests/sip_library/peers.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "tests/support/loopback.h"

namespace sipt {

int FreePort() { return testnet::FreePorts(2); }

// Starts the library through init and lets the helper try again on another port when the cause was
// a port conflict. The return value is what the last init call gave, so 0 means started and other
// codes reach the test unchanged.
int InitOnFreshPortWhenTaken(int& port, const std::function<int(int)>& init, const std::function<int()>& shutdown) {
    int rc = -1;
    testnet::StartOnFreshPortWhenTaken(port, [&](int p) {
        rc = init(p);
        if (rc == 0) return testnet::PortStart::Started;
        // The shutdown has to come before the bind test: a half-started library could still hold
        // the UDP port itself, and its own socket would then look like another program's.
        shutdown();
        const bool taken = !testnet::Bindable(SOCK_DGRAM, p);
        return taken ? testnet::PortStart::Taken : testnet::PortStart::Failed;
    });
    return rc;
}

int InitOnAFreePort(const std::function<int(int)>& init, const std::function<int()>& shutdown) {
    int port = FreePort();
    return InitOnFreshPortWhenTaken(port, init, shutdown);
}

std::string FindOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    // The bound is <= so that the last entry is handled and the loop then ends. With
    // "/usr/bin:/bin" (size 13) the first colon is at 8, so from becomes 9; the second search
    // finds none, to becomes 13 and from 14, which stops it.
    for (size_t from = 0; from <= dirs.size();) {
        size_t to = dirs.find(':', from);
        if (to == std::string::npos) to = dirs.size();
        std::string dir = dirs.substr(from, to - from);
        from = to + 1;
        // An empty entry, as in "a::b", is passed over, so the current directory is not searched.
        if (dir.empty()) continue;
        std::string full = dir + "/" + program;
        if (access(full.c_str(), X_OK) == 0) return full;
    }
    return {};
}

// Finds the plugin folder that belongs to an installed program, working from the program's own
// location. The probe is a file that has to exist in the folder, so an empty or unrelated folder
// is not accepted. An empty result means nothing matched.
std::string ModuleDir(const std::string& programPath, const std::string& name, const std::string& probe) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Symbolic links are resolved first, because a link in a bin folder may point into a different
    // prefix that holds the modules.
    fs::path real = fs::canonical(programPath, ec);
    if (ec) return {};
    fs::path prefix = real.parent_path().parent_path();  // <prefix>/bin/<program>
    std::vector<fs::path> libs = {prefix / "lib", prefix / "lib64"};
    std::vector<fs::path> candidates;
    // Looks directly under the library folder and one level deeper, for systems with a folder per
    // architecture. For /usr/sbin/kamailio the prefix is /usr, giving /usr/lib/kamailio/modules
    // and also, for example, /usr/lib/x86_64-linux-gnu/kamailio/modules. A missing lib64 just
    // yields no entries, since the error goes into ec.
    for (auto& lib : libs) {
        candidates.push_back(lib / name / "modules");
        for (auto& e : fs::directory_iterator(lib, ec))
            if (e.is_directory(ec)) candidates.push_back(e.path() / name / "modules");
    }
    for (auto& c : candidates)
        if (fs::exists(c / probe, ec)) return c.string();
    return {};
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/sipvr-XXXXXX";
    char* p = mkdtemp(tmpl);
    // When no folder can be made, the shared /tmp is used instead. The destructor compares against
    // this same string so that it does not delete /tmp, so the two have to change together.
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const {
    std::ofstream f(file(name), std::ios::binary);
    f << text;
}

// ---- processes ---------------------------------------------------------------------

Process::~Process() { Stop(); }

// Starts argv[0], looked up on the PATH, with stdin on one pipe and stdout and stderr together on
// another. True means that the program was started, not that it is ready; callers wait for a line
// or a reply for that. argv must not be empty, and an earlier run has to be stopped first, because
// the descriptors and the reader thread are replaced here.
bool Process::Start(const std::vector<std::string>& argv, const std::string& cwd) {
    int inPipe[2], outPipe[2], execPipe[2];
    // Close-on-exec keeps these descriptors out of the started program and of peers started later.
    // The copies made by dup2 do not carry the flag, so the standard streams survive the exec. The
    // flag also makes execPipe work: a successful exec closes its write end.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(execPipe, O_CLOEXEC)) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(outPipe[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        // The child leads its own process group, so Stop can signal it together with the processes
        // it forks, such as kamailio's workers.
        setpgid(0, 0);
        // The peer ends with the test, even when the test dies.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, the death signal would not come any more;
        // being adopted by process 1 shows that case.
        if (getppid() == 1) _exit(125);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // The parent reads why; a started program closes the pipe unwritten.
        int e = errno;
        ssize_t w = write(execPipe[1], &e, sizeof e);
        (void)w;
        _exit(127);
    }
    // The parent has to drop its copies of the child's ends. With outPipe[1] still open the reader
    // would not see the end of the output, and with execPipe[1] open the read below would block
    // after a successful exec.
    close(inPipe[0]);
    close(outPipe[1]);
    close(execPipe[1]);
    int execErrno = 0;
    ssize_t got;
    // Blocks until the exec is decided: 0 bytes means the pipe was closed by it, while a received
    // errno means it failed.
    do got = read(execPipe[0], &execErrno, sizeof execErrno);
    while (got < 0 && errno == EINTR);
    close(execPipe[0]);
    if (got > 0) {
        error_ = argv[0] + ": " + std::strerror(execErrno);
        // The failed child is reaped here, because pid_ is not set yet and Stop would not know of
        // it.
        waitpid(pid, nullptr, 0);
        close(inPipe[1]);
        close(outPipe[0]);
        return false;
    }
    pid_ = pid;
    exited_ = false;
    {
        // Has to happen before the reader thread starts, or its first lines could be lost. Line
        // indexes begin again at 0 with each run.
        std::lock_guard<std::mutex> lock(mu_);  // the output of this run only
        lines_.clear();
        partial_.clear();
        outputEnded_ = false;
    }
    in_ = inPipe[1];
    out_ = outPipe[0];
    // Cuts the byte stream into lines, whatever the size of the reads: after "ab\ncd" lines_ gains
    // "ab" and partial_ holds "cd" until its newline comes. An unfinished last line shows up in
    // Output but is not seen by WaitLine. The thread ends at end of file or a read error.
    reader_ = std::thread([this] {
        char buf[4096];
        for (;;) {
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) {
                std::lock_guard<std::mutex> lock(mu_);
                outputEnded_ = true;
                cv_.notify_all();
                break;
            }
            std::lock_guard<std::mutex> lock(mu_);
            partial_.append(buf, static_cast<size_t>(n));
            size_t pos;
            while ((pos = partial_.find('\n')) != std::string::npos) {
                lines_.push_back(partial_.substr(0, pos));
                partial_.erase(0, pos + 1);
            }
            cv_.notify_all();
        }
    });
    return true;
}

// Returns the index of the first line at or after from that contains text, or -1 on timeout or end
// of output. Passing the result plus one as from finds the next match. i is kept between wakeups,
// so lines already checked are not searched again.
int Process::WaitLine(const std::string& text, int ms, size_t from) {
    std::unique_lock<std::mutex> lock(mu_);
    size_t i = from;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        for (; i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
        // Checked after the scan, so a match among the last lines still counts when the program
        // has already ended.
        if (outputEnded_) return -1;
        if (cv_.wait_until(lock, until) == std::cv_status::timeout) {
            // One more scan, since lines may have been added between the timeout and getting the
            // lock back.
            for (; i < lines_.size(); ++i)
                if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
            return -1;
        }
    }
}

size_t Process::LineCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
}

std::string Process::Line(size_t index) {
    std::lock_guard<std::mutex> lock(mu_);
    return index < lines_.size() ? lines_[index] : std::string();
}

std::string Process::Output() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string s;
    for (auto& l : lines_) s += l + "\n";
    return s + partial_;
}

// Writes the text as it is, so a command that needs a newline must bring its own. Without a
// running program in_ is -1 and nothing is sent.
void Process::Send(const std::string& text) {
    if (in_ >= 0) {
        ssize_t n = write(in_, text.data(), text.size());
        (void)n;
    }
}

bool Process::Running() {
    if (pid_ <= 0 || exited_) return false;
    // A child can be reaped once only, so the result is remembered in exited_; a second waitpid
    // would fail and the program would seem to run on.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;  // reaped here: Stop leaves it
    return !exited_;
}

// Polls every 5 ms and reports true if the program has ended or none was started. The exit status
// is not kept. The child is looked at before the clock, so ms = 0 still gives one check.
bool Process::WaitExit(int ms) {
    if (pid_ <= 0) return true;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        if (exited_ || waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;  // reaped here: Stop leaves it
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        usleep(5000);
    }
}

// Ends the program and releases its pipes and thread. It can be called again, as the destructor
// does, because the cleared ids and descriptors make a second call do nothing. The collected lines
// stay readable afterwards, which Kamailio::Rpc relies on.
void Process::Stop() {
    // The pid of a reaped child may already belong to another process, so it must not be
    // signalled.
    if (pid_ > 0 && exited_) pid_ = -1;
    if (pid_ > 0) {
        // The negative pid addresses the group; the second call reaches the program even if it
        // does not lead a group of its own.
        kill(-pid_, SIGTERM);
        kill(pid_, SIGTERM);
        int status = 0;
        bool done = false;
        for (int i = 0; i < 30 && !done; ++i) {  // 300 ms, then SIGKILL
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                done = true;
            else
                usleep(10000);
        }
        if (!done) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (in_ >= 0) close(in_);
    in_ = -1;
    // The join returns when the output ends, that is, when the processes holding the write end are
    // gone. out_ may be closed only after that, because the thread still reads from it.
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
    out_ = -1;
}

// ---- kamailio ------------------------------------------------------------------------

namespace {
// Sends OPTIONS to the proxy until it answers (bounded).
bool AnswersOptions(int port, int ms, Process& proc) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a port. getsockname then reads it back, because the Via header
    // has to name the port at which replies are expected.
    bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
    socklen_t len = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int n = 0;
    // Stops early when the proxy has ended, so a failed start does not cost the full waiting time.
    while (std::chrono::steady_clock::now() < until && proc.Running()) {
        std::string id = std::to_string(++n);
        // The number in the branch and Call-ID makes each probe a new transaction instead of a
        // retransmission. The request URI has no user part, which is what the proxy's script
        // requires before it answers OPTIONS with 200.
        std::string msg = "OPTIONS sip:127.0.0.1:" + std::to_string(port) +
                          " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(ntohs(me.sin_port)) +
                          ";branch=z9hG4bKprobe" + id +
                          "\r\nFrom: <sip:probe@127.0.0.1>;tag=p\r\nTo: <sip:127.0.0.1>\r\nCall-ID: probe" + id + "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 5\r\nContent-Length: 0\r\n\r\n";
        sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[2048];
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            // buf has no terminating zero, so the length check comes first and keeps the
            // 11-character comparison within the received bytes.
            if (r > 12 && std::strncmp(buf, "SIP/2.0 200", 11) == 0) {
                close(fd);
                return true;
            }
        }
    }
    close(fd);
    return false;
}
}  // namespace

bool Peer::StartOnFreePorts(const std::function<bool()>& startOnce) {
    // A port found free can be taken by another test's socket before the
    // peer binds it; the peer then says so, and new ports are picked.
    for (int attempt = 1;; ++attempt) {
        // startOnce has to pick its ports anew on each call, or the retry would meet the same
        // conflict. There are at most five attempts, and another is made only if the program's
        // output names an address in use; other failures return at once with their reason in why_.
        if (startOnce()) return true;
        if (attempt == 5 || proc_.Output().find("Address already in use") == std::string::npos) return false;
        proc_.Stop();
    }
}

// Returns false so that a caller can record the reason and leave in one statement.
bool Peer::Fail(const std::string& why) {
    why_ = why;
    return false;
}

std::string Peer::Failure() {
    std::string out = proc_.Output();
    return why_ + (out.empty() ? "" : "; it printed:\n" + out);
}

bool Kamailio::Start(const std::vector<SipUser>& users) {
    std::string program = FindOnPath("kamailio");
    if (program.empty()) return Fail("kamailio is not on the PATH (scripts/install-deps installs it)");
    std::string modules = ModuleDir(program, "kamailio", "tm.so");
    if (modules.empty()) return Fail("no kamailio module folder beside " + program);
    std::string pw;
    // Writes one script line per user, for example: if ($tU == "me") { $var(pw) = "x";
    // $var(refusal) = 0; }. The text is inserted without escaping, so names and passwords must not
    // contain quotes or the placeholder words. An empty password is treated by the script like an
    // unknown user and gets 404.
    for (auto& u : users)
        pw += "    if ($tU == \"" + u.name + "\") { $var(pw) = \"" + u.password + "\"; $var(refusal) = " +
              std::to_string(static_cast<int>(u.refusal)) + "; }\n";
    // In the script, refusal decides how a failed login looks: 2 leaves the REGISTER without a
    // reply even if the password is right, and 0 answers 403 when the check returns -2. Other
    // failures get a new challenge. Requests with a To tag follow the recorded route, while new
    // calls go to the contact that a REGISTER saved.
    std::string cfg = R"CFG(#!KAMAILIO
debug=1
log_stderror=yes
memdbg=5
memlog=5
children=2
tcp_children=1
disable_tcp=yes
auto_aliases=no
listen=udp:127.0.0.1:PORT
alias="127.0.0.1:PORT"
mpath="MODULES/"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "xlog.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "auth.so"
modparam("usrloc", "db_mode", 0)
modparam("registrar", "default_expires", 300)
loadmodule "ctl.so"
modparam("ctl", "binrpc", "unix:CTLSOCKET")

request_route {
    if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
    if (is_method("OPTIONS") && uri == myself && $rU == $null) { sl_send_reply("200", "OK"); exit; }
    if (has_totag()) {
        if (loose_route()) { t_relay(); exit; }
        if (is_method("ACK")) { if (t_check_trans()) { t_relay(); } exit; }
        sl_send_reply("404", "Not here");
        exit;
    }
    if (is_method("CANCEL")) { if (t_check_trans()) { t_relay(); } exit; }
    t_check_trans();
    if (is_method("REGISTER")) {
        $var(pw) = "";
        $var(refusal) = 0;
PASSWORDS
        if ($var(pw) == "") { sl_send_reply("404", "Not Found"); exit; }
        if ($var(refusal) == 2) { exit; }
        if (!pv_auth_check("$fd", "$var(pw)", "0", "1")) {
            if ($rc == -2 && $var(refusal) == 0) { sl_send_reply("403", "Forbidden"); exit; }
            auth_challenge("$fd", "0");
            exit;
        }
        consume_credentials();
        if (!save("location", "0x04")) { sl_reply_error(); }
        exit;
    }
    if (is_method("INVITE")) { record_route(); }
    if ($rU == $null) { sl_send_reply("484", "Address Incomplete"); exit; }
    if (!lookup("location")) { sl_send_reply("404", "Not Found"); exit; }
    t_relay();
}
)CFG";
    auto replace = [](std::string& text, const std::string& from, const std::string& to) {
        // Each round searches from the start of the text again, so the replacement must not
        // contain the placeholder, or the loop would not end.
        for (size_t p; (p = text.find(from)) != std::string::npos;) text.replace(p, from.size(), to);
    };
    replace(cfg, "PASSWORDS\n", pw);
    replace(cfg, "MODULES", modules);
    replace(cfg, "CTLSOCKET", dir_.file("kamailio_ctl"));
    program_ = program;
    return StartOnFreePorts([&] {
        port_ = FreePort();
        if (port_ == 0) return Fail("no free port for kamailio");
        // Works on a copy: cfg keeps its PORT placeholders for the next attempt with a different
        // port.
        std::string onPort = cfg;
        replace(onPort, "PORT", std::to_string(port_));
        dir_.write("kamailio.cfg", onPort);
        return Restart();
    });
}

// Starts the proxy with the configuration and port of the last Start, so clients can reach it at
// the same address. Registrations are held in memory (usrloc db_mode 0) and are gone afterwards.
bool Kamailio::Restart() {
    proc_.Stop();
    if (!proc_.Start({program_, "-f", dir_.file("kamailio.cfg"), "-DD", "-E", "-m", "32", "-M", "4", "-Y",
                      dir_.path(), "-P", dir_.file("kamailio.pid"), "-w", dir_.path()}))
        return Fail(proc_.error());
    if (!AnswersOptions(port_, 10000, proc_))
        return Fail("kamailio did not answer OPTIONS on port " + std::to_string(port_) +
                    (proc_.Running() ? " within 10 s" : ": it ended"));
    return true;
}

// Runs one command through kamcmd on the proxy's control socket and returns what it printed, or an
// empty string if kamcmd could not be started. Stop comes before Output because it joins the
// reader, so the text is complete.
std::string Kamailio::Rpc(const std::string& command) {
    Process kamcmd;
    if (!kamcmd.Start({FindOnPath("kamcmd"), "-s", "unix:" + dir_.file("kamailio_ctl"), command})) return {};
    kamcmd.WaitExit(5000);
    kamcmd.Stop();
    return kamcmd.Output();
}

// ---- baresip -------------------------------------------------------------------------

bool Baresip::Start(const BaresipOptions& o) {
    std::string program = FindOnPath("baresip");
    if (program.empty()) return Fail("baresip is not on the PATH (scripts/install-deps installs it)");
    std::string modules = ModuleDir(program, "baresip", "stdio.so");
    if (modules.empty()) return Fail("no baresip module folder beside " + program);
    kport_ = o.kamailioPort;
    user_ = o.user;
    return StartOnFreePorts([&] { return StartOnce(program, modules, o); });
}

// Makes one attempt with fresh ports: it writes the three files baresip reads from its folder,
// starts it and waits for the registration. If the output names an address in use, a failure here
// leads StartOnFreePorts to call it again.
bool Baresip::StartOnce(const std::string& program, const std::string& modules, const BaresipOptions& o) {
    constexpr int kRtpPorts = 41;
    port_ = FreePort();
    int rtp = testnet::FreePorts(kRtpPorts);
    if (port_ == 0 || rtp == 0) return Fail("no free ports for baresip");
    std::string cfg;
    cfg += "sip_listen 127.0.0.1:" + std::to_string(port_) + "\n";
    cfg += "net_interface 127.0.0.1\n";
    cfg += "sip_transports udp\n";
    // The range includes both ends, hence the minus one: with rtp = 20000 it reads 20000-20040,
    // which is 41 ports.
    cfg += "rtp_ports " + std::to_string(rtp) + "-" + std::to_string(rtp + kRtpPorts - 1) + "\n";
    cfg += "audio_source " + o.source + "\n";
    cfg += "audio_player aubridge,nowhere\n";
    cfg += "audio_alert aubridge,nowhere\n";
    cfg += "ausrc_srate " + std::to_string(o.sourceRate) + "\nausrc_channels " + std::to_string(o.sourceChannels) + "\n";
    cfg += "auplay_srate 8000\nauplay_channels 1\n";
    cfg += "audio_level no\n";
    cfg += "call_max_calls 4\n";
    if (!o.statusLine) cfg += "statmode_default off\n";
    cfg += "module_path " + modules + "\n";
    cfg += "module stdio.so\nmodule g711.so\nmodule ausine.so\nmodule aufile.so\nmodule aubridge.so\n";
    if (!o.recordDir.empty()) {
        cfg += "module sndfile.so\n";
        cfg += "snd_path " + o.recordDir + "\n";
    }
    cfg += "module_app account.so\nmodule_app menu.so\n";
    // Reset on each attempt, so 0 means that there is no control connection.
    controlPort_ = 0;
    if (o.control) {
        controlPort_ = FreePort();
        if (controlPort_ == 0) return Fail("no free control port for baresip");
        cfg += "module_app ctrl_tcp.so\n";
        cfg += "ctrl_tcp_listen 127.0.0.1:" + std::to_string(controlPort_) + "\n";
    }
    dir_.write("config", cfg);
    std::string name = o.displayName.empty() ? "" : "\"" + o.displayName + "\" ";
    std::string acc = name + "<sip:" + o.user + "@127.0.0.1:" + std::to_string(o.kamailioPort) + ">;auth_pass=" +
                      o.password + ";regint=300;answermode=" + (o.autoAnswer ? "auto" : "manual") + "\n";
    dir_.write("accounts", acc);
    dir_.write("contacts", "");
    if (!proc_.Start({program, "-f", dir_.path()}, dir_.path())) return Fail(proc_.error());
    if (proc_.WaitLine("200 OK", 10000) < 0)
        return Fail("baresip " + o.user + " did not register within 10 s");
    // Without its control port it runs on, saying so.
    if (o.control && proc_.Output().find("Address already in use") != std::string::npos)
        return Fail("baresip " + o.user + " could not listen on its control port");
    return true;
}

// ---- the library -----------------------------------------------------------------------

std::string LibPath() {
    // The environment variable wins if it is set and not empty. Otherwise the path comes from the
    // running test: /b/tests/sip_test leads to /b/bin/libpjsip_vr.so.
    const char* bin = std::getenv("VOSTREL_BIN_DIR");
    if (bin && *bin) return std::string(bin) + "/libpjsip_vr.so";
    // Tests live in <build>/tests, the program folder is <build>/bin.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path().parent_path() / "bin" / "libpjsip_vr.so").string();
}

// Loads the library on the first call and hands out the same table afterwards; the handle is not
// closed here. If loading fails, the reason goes to stderr and the table comes back with a null
// handle and nothing bound, so tests should check the handle first.
Api& Lib() {
    static Api api = [] {
        Api a;
        a.handle = dlopen(LibPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!a.handle) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            return a;
        }
        auto bind = [&](auto& fn, const char* name) {
            // The function type comes from the Api field, and the compiler cannot compare it with
            // the exported function, so a changed signature has to be changed in both places. A
            // missing symbol leaves a null pointer and is not counted in found.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(a.handle, name));
            if (fn) ++a.found;
        };
        bind(a.Init, "PjsipInit");
        bind(a.Shutdown, "PjsipShutdown");
        bind(a.Register, "PjsipRegister");
        bind(a.Logout, "PjsipLogout");
        bind(a.MakeCall, "PjsipMakeCall");
        bind(a.Answer, "PjsipAnswer");
        bind(a.HangUp, "PjsipHangUp");
        bind(a.SendDtmf, "PjsipSendDtmf");
        bind(a.ConnectMic, "PjsipConnectMic");
        bind(a.ConnectSpk, "PjsipConnectSpk");
        bind(a.SetMicLevel, "PjsipSetMicLevel");
        bind(a.SetSpkLevel, "PjsipSetSpkLevel");
        bind(a.GetAdjustLevel, "PjsipGetAdjustLevel");
        bind(a.GetSignalLevel, "PjsipGetSignalLevel");
        bind(a.SetPlayLevel, "PjsipSetPlayLevel");
        bind(a.SetRecordLevel, "PjsipSetRecordLevel");
        bind(a.StartAllRecord, "PjsipStartAllRecord");
        bind(a.StopAllRecord, "PjsipStopAllRecord");
        bind(a.StartRecord, "PjsipStartRecord");
        bind(a.StopRecord, "PjsipStopRecord");
        bind(a.StartPlay, "PjsipStartPlay");
        bind(a.StopPlay, "PjsipStopPlay");
        bind(a.PausePlay, "PjsipPausePlay");
        bind(a.ResumePlay, "PjsipResumePlay");
        bind(a.CacheLoadPlay, "PjsipCacheLoadPlay");
        bind(a.CacheStartPlay, "PjsipCacheStartPlay");
        bind(a.CacheStopPlay, "PjsipCacheStopPlay");
        return a;
    }();
    return api;
}

// ---- the test window ----------------------------------------------------------------------

EventWindow::EventWindow() {
    // The handler captures this, so the object must stay where it is while the window exists.
    // Messages of another kind or with a record of another size are ignored, which keeps the
    // memcpy within bounds. events and slots grow together, so one index fits both.
    hwnd_ = plat::CreateMessageWindow([this](const plat::Msg& m) -> plat::LRESULT {
        if (m.message != pjsip_vr::kSipEventMessage || m.record.size() != sizeof(pjsip_vr::SipEventRecord))
            return 0;
        pjsip_vr::SipEventRecord r;
        std::memcpy(&r, m.record.data(), sizeof r);
        events.push_back(r);
        slots.push_back(m.wParam);
        return 0;
    });
}

EventWindow::~EventWindow() {
    // Messages still waiting are delivered while the members exist, before the window goes.
    plat::DispatchPosted();
    plat::DestroyWindow(hwnd_);
}

// Dispatches posted messages and tests pred about every 5 ms. Both happen before the clock is
// checked, so pred runs at least once even with ms = 0.
bool EventWindow::Wait(const std::function<bool()>& pred, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        plat::DispatchPosted();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Returns the index in events of the first match at or after from, or -1 when the time is up.
// Earlier events count too, so after a result of 3 a test passes 4 to wait for the next one. Each
// round scans again from from, so match may see the same event many times and should have no side
// effects.
int EventWindow::WaitEvent(const std::function<bool(const pjsip_vr::SipEventRecord&)>& match, int ms,
                           size_t from) {
    int found = -1;
    Wait(
        [&] {
            for (size_t i = from; i < events.size(); ++i)
                if (match(events[i])) {
                    found = static_cast<int>(i);
                    return true;
                }
            return false;
        },
        ms);
    return found;
}

}  // namespace sipt
