#include "service/host/crash_filter.h"

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef VOSTREL_SANITIZE
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/core/signal_stack.h"
#include "service/foundation/mfile.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"

namespace modSystemExecption {

namespace {

bool g_installed = false;
std::function<void(int)> g_exitHook;
std::function<void(int)> g_onEnd;
QSocketNotifier* g_notifier = nullptr;
int g_endPipe[2] = {-1, -1};
std::atomic<bool> g_watching{false};
std::atomic<bool> g_ending{false};
std::atomic<bool> g_deadlineArmed{false};

// Taken at install: the log line's revision field and the offset of local
// time from UTC (local time cannot be computed safely inside a handler).
char g_revision[16] = "0";
long g_utcOffset = 0;

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// ---- what a signal handler may do: plain memory, write(2), open(2) -----------

struct Buf {
    char data[4096];
    std::size_t len = 0;
    void put(char c) {
        if (len < sizeof data) data[len++] = c;
    }
    void put(const char* s) {
        while (*s) put(*s++);
    }
    void num(long v, int width) {
        char d[24];
        int n = 0;
        unsigned long u = v < 0 ? 0 : static_cast<unsigned long>(v);
        do {
            d[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u && n < 24);
        while (n < width) d[n++] = '0';
        while (n) put(d[--n]);
    }
};

// Civil date from days since 1970-01-01.
void civil(long days, long* y, int* m, int* d) {
    days += 719468;
    long era = (days >= 0 ? days : days - 146096) / 146097;
    long doe = days - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

// Appends one log line (time stamp, TAB, revision, TAB, text, CR LF) to the
// open daily log, reading the log's path straight from its string.
void writeLogLine(const char* text) {
    if (MMain::LogFileNo <= 0) return;
    const QString& path = MMain::LogFilePath;
    const char16_t* p = reinterpret_cast<const char16_t*>(path.constData());
    qsizetype n = path.size();
    if (n <= 0) return;
    char name[4096];
    std::size_t k = 0;
    for (qsizetype i = 0; i < n && k + 4 < sizeof name; ++i) {  // UTF-16 to UTF-8
        std::uint32_t c = p[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[++i] - 0xDC00);
        }
        if (c < 0x80) {
            name[k++] = static_cast<char>(c);
        } else if (c < 0x800) {
            name[k++] = static_cast<char>(0xC0 | (c >> 6));
            name[k++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            name[k++] = static_cast<char>(0xE0 | (c >> 12));
            name[k++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            name[k++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            name[k++] = static_cast<char>(0xF0 | (c >> 18));
            name[k++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            name[k++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            name[k++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    name[k] = 0;

    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    long local = static_cast<long>(ts.tv_sec) + g_utcOffset;
    long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    long secs = local - days * 86400;
    long y;
    int m, d;
    civil(days, &y, &m, &d);
    Buf b;
    b.num(y, 4);
    b.num(m, 2);
    b.num(d, 2);
    b.put(' ');
    b.num(secs / 3600, 2);
    b.num(secs / 60 % 60, 2);
    b.num(secs % 60, 2);
    b.put('\t');
    b.put(g_revision);
    b.put('\t');
    b.put(text);
    b.put("\r\n");

    int fd = ::open(name, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    MFile::AppendWhole(fd, b.data, b.len);  // whole or not at all
    ::close(fd);
}

void fatalHandler(int sig, siginfo_t*, void*) { SystemErrorFilter(sig); }

// The orderly stop took too long: it ends here, as it would have ended.
void deadlineHandler(int) {
    if (g_ending.exchange(true)) return;
    writeLogLine("start exit process");
    _exit(0);
}

void armDeadline() {
    if (!g_deadlineArmed.exchange(true)) alarm(kOrderlyStopSeconds);
}

void endHandler(int sig) {
    int saved = errno;
    if (g_watching.load()) {
        armDeadline();  // the form's unload runs once the loop reads the pipe
        char c = static_cast<char>(sig);
        if (::write(g_endPipe[1], &c, 1) < 0) {
            // the pipe is full: an end request is already waiting
        }
    } else if (!g_ending.exchange(true)) {
        // No main form yet: there is no unload path to take.
        writeLogLine("start exit process");
        _exit(0);
    }
    errno = saved;
}

void readEndRequests() {
    char buf[16];
    ssize_t n = ::read(g_endPipe[0], buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) {
        int mode = buf[i] == SIGHUP ? 2 : 3;
        if (g_onEnd) g_onEnd(mode);
    }
}

}  // namespace

void NoFaultDialog() {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

void InstallSystemErrorHandler() {
    NoFaultDialog();
    if (g_installed) return;
    g_installed = true;

    std::snprintf(g_revision, sizeof g_revision, "%d", modTrace::Revision());
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local)) g_utcOffset = local.tm_gmtoff;

    // The UI thread's own; every other thread takes its own as it starts.
    plat::UseSignalStackOnThisThread();

    struct sigaction sa{};
    sa.sa_sigaction = fatalHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : kFatalSignals) sigaction(s, &sa, nullptr);

    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
    // A write past a file-size limit fails with EFBIG instead of ending the
    // service; the writers report it.
    sigaction(SIGXFSZ, &ign, nullptr);

    struct sigaction deadline{};
    deadline.sa_handler = deadlineHandler;
    sigemptyset(&deadline.sa_mask);
    sigaction(SIGALRM, &deadline, nullptr);

    if (pipe2(g_endPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction end{};
        end.sa_handler = endHandler;
        end.sa_flags = SA_RESTART;
        sigemptyset(&end.sa_mask);
        sigaction(SIGTERM, &end, nullptr);
        sigaction(SIGHUP, &end, nullptr);
        sigaction(SIGINT, &end, nullptr);
    }
}

bool Installed() { return g_installed; }

void SystemErrorFilter(int signal) {
    // One fault ends the process; a second thread faulting meanwhile waits
    // here for the end.
    if (g_ending.exchange(true)) {
        for (;;) pause();
    }
    NoFaultDialog();
    writeLogLine("start exit process when system error");
    // As a process killed by the signal reads to a supervisor (a shell's
    // $?, a unit restarted on failure), not as a normal end.
    _exit(128 + signal);
}

QString ExceptionCodeText(std::uint32_t code) {
    switch (code) {
        case 0x80000001u: return QStringLiteral("Guard Page Violation");
        case 0x80000002u: return QStringLiteral("Data Type Misalignment");
        case 0x80000003u: return QStringLiteral("Breakpoint");
        case 0x80000004u: return QStringLiteral("Single Step");
        case 0xC0000005u: return QStringLiteral("Access Violation");
        case 0xC0000006u: return QStringLiteral("In Page Error");
        case 0xC0000008u: return QStringLiteral("Invalid Handle");
        case 0xC000001Du: return QStringLiteral("Illegal Instruction");
        case 0xC0000025u: return QStringLiteral("Non Continuable Exception");
        case 0xC0000026u: return QStringLiteral("Invalid Disposition");
        case 0xC000008Cu: return QStringLiteral("Array Bounds Exceeded");
        case 0xC000008Du: return QStringLiteral("Float Denormal Operand");
        case 0xC000008Eu: return QStringLiteral("Divide By Zero");
        case 0xC000008Fu: return QStringLiteral("Floating Point Inexact Result");
        case 0xC0000090u: return QStringLiteral("Invalid Operation");
        case 0xC0000091u: return QStringLiteral("Float Overflow");
        case 0xC0000092u: return QStringLiteral("Float Stack Check");
        case 0xC0000093u: return QStringLiteral("Float Underflow");
        case 0xC0000094u: return QStringLiteral("Integer Divide By Zero");
        case 0xC0000095u: return QStringLiteral("Integer Overflow");
        case 0xC0000096u: return QStringLiteral("Privileged Instruction");
        case 0xC00000FDu: return QStringLiteral("Stack Overflow");
        case 0xC000013Au: return QStringLiteral("Control-C Exit");
        default:
            return QStringLiteral("Unknown (&H") + QString::number(code, 16).toUpper().rightJustified(8, '0') +
                   QLatin1Char(')');
    }
}

std::uint32_t ExceptionCodeOfSignal(int signal) {
    switch (signal) {
        case SIGSEGV: return 0xC0000005u;
        case SIGBUS: return 0x80000002u;
        case SIGILL: return 0xC000001Du;
        case SIGFPE: return 0xC0000094u;
        case SIGTRAP: return 0x80000003u;
        case SIGABRT: return 0xC0000025u;
        case SIGSYS: return 0xC0000096u;
        default: return 0;
    }
}

void StartExitDeadline() { armDeadline(); }

void ExitProcess(int code) {
    // The end is here: the deadline of the orderly stop has no more to do.
    alarm(0);
    g_deadlineArmed = false;
    if (g_exitHook) {
        g_exitHook(code);
    }
#ifdef VOSTREL_SANITIZE
    // _exit skips the leak check of a normal exit: run it here, at the
    // service's one ordinary end.
    __lsan_do_leak_check();
#endif
    _exit(code);
}

void WatchEndSignals(std::function<void(int)> onEndRequest) {
    g_onEnd = std::move(onEndRequest);
    if (g_endPipe[0] < 0 || g_notifier) return;
    g_notifier = new QSocketNotifier(g_endPipe[0], QSocketNotifier::Read);
    QObject::connect(g_notifier, &QSocketNotifier::activated, [] { readEndRequests(); });
    g_watching = true;
}

void SetExitProcessForTests(std::function<void(int)> hook) { g_exitHook = std::move(hook); }

}  // namespace modSystemExecption
