/*
 * Lets a process find viewers and exchange messages with them over Unix stream sockets kept in a
 * per-user folder. RuntimeFolder picks the folder, ListViewers finds sockets there by name, and a
 * Link connects to one. Send then writes a header of four 32-bit fields and the data, and waits
 * for a 32-bit answer, so a link carries one request at a time. Sockets are listed only from a
 * folder that belongs to this user and is closed to others.
 */
#include "platform/tracer/tracer_wire.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace plat::tracer {

namespace {
// Low byte first whatever the machine's own order, so that both ends agree.
void put32(unsigned char* p, std::uint32_t v) {
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
    p[2] = (v >> 16) & 0xff;
    p[3] = (v >> 24) & 0xff;
}
std::uint32_t get32(const unsigned char* p) {
    // The top byte is widened first, as shifting it by 24 as an int could run into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// lstat does not follow a symbolic link, so a link to a folder fails too. Mode 0700 passes; 0750
// does not, as no group or other bit may be set.
bool folderIsSafe(const std::string& dir) {
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

// wqtracer-<uid> in the temporary folder when it is this user's folder
// (made here when missing); else, as another user holds the name, a folder
// of this process's own, made once.
std::string FallbackFolder() {
    static std::mutex mu;
    static std::string freshFor, fresh;
    std::lock_guard<std::mutex> hold(mu);
    const char* tmp = std::getenv("TMPDIR");
    const std::string named = std::string(tmp && *tmp ? tmp : "/tmp") + "/wqtracer-" + std::to_string(getuid());
    // The choice is remembered for each name. Otherwise every call would make another folder, and
    // a socket's path would not match the folder searched for it.
    if (freshFor == named) return fresh;
    struct stat st{};
    // Only kind and owner are checked here; the mode is left to PrepareRuntimeFolder, which can
    // tighten it.
    if ((mkdir(named.c_str(), 0700) == 0 || errno == EEXIST) && lstat(named.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == getuid())
        return named;
    std::string pattern = named + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return named;  // no folder at all: not safe, so not used
    freshFor = named;
    fresh = pattern;
    return fresh;
}

std::int64_t nowMs() {
    timespec ts{};
    // The monotonic clock keeps deadlines right when the system time is changed.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for `events` until the deadline; false when the time is up or the
// descriptor failed.
bool waitFor(int fd, short events, std::int64_t deadline) {
    for (;;) {
        // Worked out again on each pass, so interrupting signals cannot stretch the wait. At
        // exactly 0 poll still looks once without waiting.
        std::int64_t left = deadline - nowMs();
        if (left < 0) return false;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // Tested before giving up, so data that arrived together with a hang-up can still be read.
        if (p.revents & events) return true;
        return false;  // error or hang-up without the event
    }
}
}  // namespace

void EncodeHeader(const Header& h, unsigned char out[kHeaderSize]) {
    put32(out, kMagic);
    put32(out + 4, h.message);
    put32(out + 8, h.wParam);
    put32(out + 12, h.size);
}

// A wrong magic leaves h untouched, but an oversized message has already filled it, so the result
// must be checked before size is used.
bool DecodeHeader(const unsigned char in[kHeaderSize], Header* h) {
    if (get32(in) != kMagic) return false;
    h->message = get32(in + 4);
    h->wParam = get32(in + 8);
    h->size = get32(in + 12);
    return h->size <= kMaxData;
}

// An empty variable counts as unset. Sender and viewer must see the same environment, or they look
// in different folders.
std::string RuntimeFolder() {
    const char* given = std::getenv(kFolderVariable);
    if (given && *given) return given;
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg) return std::string(xdg) + "/wqtracer";
    return FallbackFolder();
}

bool RuntimeFolderSafe() { return folderIsSafe(RuntimeFolder()); }

bool PrepareRuntimeFolder(std::string* error) {
    std::string dir = RuntimeFolder();
    // An existing entry is accepted for now; the checks below decide whether it is a folder of
    // this user.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
        if (error) *error = dir + ": not a folder of this user";
        return false;
    }
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
        if (error) *error = dir + ": cannot make it private";
        return false;
    }
    return folderIsSafe(dir);
}

std::string SocketPath(long pid) { return RuntimeFolder() + "/viewer-" + std::to_string(pid) + ".sock"; }

// Returns 0 for a name that is no viewer socket: "viewer-123.sock" gives 123, while "viewer-.sock"
// and "viewer-12a.sock" give 0.
long PidOfSocket(const std::string& path) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    const std::string pre = "viewer-", post = ".sock";
    if (name.size() <= pre.size() + post.size() || name.compare(0, pre.size(), pre) != 0 ||
        name.compare(name.size() - post.size(), post.size(), post) != 0)
        return 0;
    std::string digits = name.substr(pre.size(), name.size() - pre.size() - post.size());
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return std::strtol(digits.c_str(), nullptr, 10);
}

std::vector<std::string> ListViewers() {
    std::vector<std::string> out;
    std::string dir = RuntimeFolder();
    if (!folderIsSafe(dir)) return out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    struct Entry {
        std::string path;
        timespec mtime;
    };
    std::vector<Entry> found;
    while (dirent* e = readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        if (PidOfSocket(path) == 0) continue;
        struct stat st{};
        if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != getuid()) continue;
        found.push_back({path, st.st_mtim});
    }
    closedir(d);
    // Oldest first by modification time; the path settles ties so that the order does not depend
    // on readdir.
    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
        return a.path < b.path;
    });
    for (auto& e : found) out.push_back(e.path);
    return out;
}

void RemoveStaleSockets() {
    for (const std::string& path : ListViewers()) {
        // Signal 0 only asks whether the process exists. A failure such as EPERM means it does, so
        // only ESRCH removes the socket.
        long pid = PidOfSocket(path);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) unlink(path.c_str());
    }
}

Link::~Link() { Close(); }

void Link::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Link::Connect(const std::string& path) {
    Close();
    path_ = path;
    sockaddr_un addr{};
    // The path must fit with its terminating NUL; a longer one is refused rather than cut to
    // another name.
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);  // refused (no viewer), or its backlog is full
        return false;
    }
    fd_ = fd;
    return true;
}

bool Link::Send(std::uint32_t message, std::uint32_t wParam, const void* data, std::size_t size, int timeoutMs,
                std::int32_t* result) {
    // Refused before anything is sent, so the link stays open, unlike after the failures below.
    if (fd_ < 0 || size > kMaxData) return false;
    // One deadline covers both directions: of 500 ms, 400 spent sending leave 100 for the answer.
    std::int64_t deadline = nowMs() + timeoutMs;
    std::vector<unsigned char> buf(kHeaderSize + size);
    EncodeHeader({message, wParam, static_cast<std::uint32_t>(size)}, buf.data());
    if (size) std::memcpy(buf.data() + kHeaderSize, data, size);

    std::size_t sent = 0;
    while (sent < buf.size()) {
        // MSG_NOSIGNAL turns a write to a closed viewer into an error instead of a SIGPIPE, which
        // would end the process by default.
        ssize_t n = ::send(fd_, buf.data() + sent, buf.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd_, POLLOUT, deadline)) continue;
        // Part of the message may have gone out, and a new header after it would be read as its
        // data.
        Close();
        return false;
    }
    unsigned char answer[4];
    std::size_t got = 0;
    // A stream may deliver the four bytes in pieces. A recv of 0 means the viewer closed, and
    // falls through to Close.
    while (got < sizeof answer) {
        ssize_t n = ::recv(fd_, answer + got, sizeof answer - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd_, POLLIN, deadline)) continue;
        Close();  // the viewer went away, or the time is up (a late answer would be out of step)
        return false;
    }
    if (result) *result = static_cast<std::int32_t>(get32(answer));
    return true;
}

}  // namespace plat::tracer
