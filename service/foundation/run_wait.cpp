#include "service/foundation/run_wait.h"

#include <QFile>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/core/signal_stack.h"

extern char** environ;

namespace MASyncSH {
namespace {

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file to run: a name with a "/" as it is, else the first match on PATH.
std::string ResolveProgram(const std::string& name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : std::string();
    const char* env = ::getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string candidate;
        if (end > start) candidate.append(path, start, end - start);
        else candidate.push_back('.');
        candidate.push_back('/');
        candidate.append(name);
        if (IsExecutableFile(candidate)) return candidate;
        start = end + 1;
    }
    return {};
}

// The monotonic clock in microseconds: a limit counted in whole
// milliseconds of a truncated clock could end up to 1 ms short.
std::int64_t NowUs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Blocks until the child has ended; true when it was reaped (or is gone).
void Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Reaps the program on a thread of its own when it ends.
void ReapLater(pid_t pid) {
    std::thread([pid] {
        plat::UseSignalStackOnThisThread();
        pthread_setname_np(pthread_self(), "run-reaper");
        Reap(pid);
    }).detach();
}

// Waits for the child's end for at most limitMs; true when it ended (and was reaped).
bool WaitWithLimit(pid_t pid, std::int64_t limitMs) {
    const std::int64_t deadline = NowUs() + limitMs * 1000;
    int status = 0;
#ifdef SYS_pidfd_open
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        for (;;) {
            std::int64_t left = (deadline - NowUs() + 999) / 1000;  // whole milliseconds, rounded up
            if (left < 0) left = 0;
            pollfd p{pidfd, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            ::close(pidfd);
            if (r > 0) {
                Reap(pid);
                return true;
            }
            return false;
        }
    }
#endif
    // Without process descriptors: look every 2 ms.
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return errno == ECHILD;
        if (NowUs() >= deadline) return false;
        timespec ts{0, 2 * 1000 * 1000};
        ::nanosleep(&ts, nullptr);
    }
}

// True when the process is blocked reading its standard input (a read,
// readv, pread or preadv of descriptor 0), as its /proc syscall file tells.
// False while it runs or waits for anything else, or when the file cannot
// be read.
bool ReadingStandardInput(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // "<number> <first argument in hex> ...", or "running", or "-1 ..."
    char* end = nullptr;
    const long number = std::strtol(buf, &end, 10);
    if (end == buf || *end != ' ') return false;
    const bool reads = number == SYS_read || number == SYS_readv || number == SYS_pread64 ||
                       number == SYS_preadv || number == SYS_preadv2;
    return reads && std::strncmp(end + 1, "0x0 ", 4) == 0;
}

// Waits until the child reads its standard input (true), ends (false, it
// is reaped) or limitMs passes (false; no limit when 0 or less).
bool WaitForFirstRead(pid_t pid, std::int64_t limitMs, bool& ended) {
    const std::int64_t deadline = NowUs() + limitMs * 1000;
    ended = false;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            ended = true;
            return false;
        }
        if (ReadingStandardInput(pid)) return true;
        if (limitMs > 0 && NowUs() >= deadline) return false;
        timespec ts{0, 2 * 1000 * 1000};
        ::nanosleep(&ts, nullptr);
    }
}

}  // namespace

QStringList SplitCommandLine(const QString& commandLine) {
    QStringList out;
    const QString& s = commandLine;
    const qsizetype n = s.size();
    qsizetype i = 0;
    auto isBlank = [](QChar c) { return c == ' ' || c == '\t'; };
    while (i < n && isBlank(s[i])) ++i;
    if (i >= n) return out;

    // The program name: up to the closing quote, or the first blank.
    QString prog;
    if (s[i] == '"') {
        ++i;
        while (i < n && s[i] != '"') prog += s[i++];
        if (i < n) ++i;
    } else {
        while (i < n && !isBlank(s[i])) prog += s[i++];
    }
    out << prog;

    for (;;) {
        while (i < n && isBlank(s[i])) ++i;
        if (i >= n) break;
        QString arg;
        bool quoted = false;
        while (i < n) {
            QChar c = s[i];
            if (c == '\\') {
                qsizetype k = 0;
                while (i < n && s[i] == '\\') {
                    ++k;
                    ++i;
                }
                if (i < n && s[i] == '"') {
                    arg += QString(k / 2, '\\');
                    if (k % 2) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg += QString(k, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < n && s[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && isBlank(c)) break;
            arg += c;
            ++i;
        }
        out << arg;
    }
    return out;
}

bool RunAndWait(const QString& commandLine, std::int32_t limitMs, bool waitForInputIdle, bool hidden, bool killAtLimit) {
    return RunAndWait(SplitCommandLine(commandLine), limitMs, waitForInputIdle, hidden, killAtLimit);
}

bool RunAndWait(const QStringList& arguments, std::int32_t limitMs, bool waitForInputIdle, bool /*hidden*/,
                bool killAtLimit) {
    if (arguments.isEmpty()) return false;
    const std::string program = ResolveProgram(QFile::encodeName(arguments.front()).toStdString());
    if (program.empty()) return false;

    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(arguments.size()));
    for (const QString& a : arguments) args.push_back(QFile::encodeName(a).toStdString());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Standard input from /dev/null, or, for the idle wait, from an empty
    // pipe whose writing end is closed once the wait is over.
    int input[2] = {-1, -1};
    if (waitForInputIdle && ::pipe2(input, O_CLOEXEC) != 0) return false;
    auto closeInput = [&input] {
        for (int& fd : input)
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
    };
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        closeInput();
        return false;
    }
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        closeInput();
        return false;
    }
    // Only 0, 1 and 2 reach the program.
    if (waitForInputIdle)
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Its own process group, a clean signal mask, default dispositions.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0 || pid <= 0) {
        closeInput();
        return false;
    }

    if (waitForInputIdle) {
        // Ready for input: the program's first read of its standard input.
        ::close(input[0]);
        input[0] = -1;
        bool ended = false;
        const bool idle = WaitForFirstRead(pid, limitMs, ended);
        closeInput();  // its input ends, as /dev/null's would
        if (ended) return false;
        if (!idle && killAtLimit) {
            ::kill(-pid, SIGKILL);
            Reap(pid);
        } else {
            ReapLater(pid);
        }
        return idle;
    }
    if (limitMs <= 0) {
        Reap(pid);
        return true;
    }
    if (WaitWithLimit(pid, limitMs)) return true;
    if (killAtLimit) {
        ::kill(-pid, SIGKILL);
        Reap(pid);
    } else {
        ReapLater(pid);
    }
    return false;
}

}  // namespace MASyncSH
