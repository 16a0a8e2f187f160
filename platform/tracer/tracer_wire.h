// The link between the service and the trace viewer. Each running viewer
// listens on a Unix socket "viewer-<pid>.sock" in a per-user runtime folder
// of mode 0700, so no other user can connect to it or plant one there.
// A viewer socket is what the service looks for where on Windows it looked
// for the window with the property WqTracer_TRACEWIN (and the application
// window WqTracer_APPLICATION): the same viewer answers both.
//
// One request is one window message: a 16-byte header (the magic "WQT1",
// the message number, wParam and the byte count, little-endian 32-bit
// each) followed by the bytes; the viewer answers every request with the
// message's 32-bit result. WM_COPYDATA carries the copy-data record's
// dwData in wParam and its bytes as the data.
//
// This part has no Qt in it; the service and the viewer both use it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat::tracer {

constexpr std::uint32_t kMagic = 0x31545157;         // "WQT1"
constexpr std::uint32_t kCopyData = 0x004A;          // WM_COPYDATA
constexpr std::uint32_t kShowWindow = 0x0018;        // ShowWindow request; wParam = show command
constexpr std::uint32_t kShowNormal = 1;             // SW_SHOWNORMAL
constexpr std::uint32_t kMaxData = 16u * 1024 * 1024;  // a viewer refuses bigger requests
constexpr int kHeaderSize = 16;

struct Header {
    std::uint32_t message = 0;
    std::uint32_t wParam = 0;
    std::uint32_t size = 0;
};
void EncodeHeader(const Header& h, unsigned char out[kHeaderSize]);
// False when the magic is wrong or the size is over kMaxData.
bool DecodeHeader(const unsigned char in[kHeaderSize], Header* h);

// The folder of this user's viewers: the folder $WQTRACER_DIR names (set by
// the service for the viewers it starts); else $XDG_RUNTIME_DIR/wqtracer;
// else wqtracer-<uid> in $TMPDIR (default /tmp), made by this user (mode
// 0700) or found as a folder this user owns; when another user took that
// name first, a fresh private folder of this process beside it
// (wqtracer-<uid>-XXXXXX).
std::string RuntimeFolder();
constexpr const char* kFolderVariable = "WQTRACER_DIR";
// True when the folder is a real directory (no symbolic link) owned by this
// user with no access for group or others.
bool RuntimeFolderSafe();
// The viewer's side: creates the folder (mode 0700) when missing and
// tightens the mode of one this user owns; false when it is not safe.
bool PrepareRuntimeFolder(std::string* error = nullptr);

std::string SocketPath(long pid);
// The pid in a socket file name, 0 when the name is not a viewer's.
long PidOfSocket(const std::string& path);
// Viewer sockets in the runtime folder, oldest first; none when the folder
// is not safe.
std::vector<std::string> ListViewers();
// Removes sockets whose process no longer exists (the viewer's start-up).
void RemoveStaleSockets();

// A connection to one viewer. Every call is bounded by its time limit and
// never raises SIGPIPE; a failure closes the connection.
class Link {
public:
    Link() = default;
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Connects at once (a dead viewer's socket refuses at once).
    bool Connect(const std::string& path);
    bool Connected() const { return fd_ >= 0; }
    const std::string& Path() const { return path_; }
    void Close();

    // Sends one request and waits for its answer, within timeoutMs overall.
    // False on any failure or when the time is up.
    bool Send(std::uint32_t message, std::uint32_t wParam, const void* data, std::size_t size,
              int timeoutMs, std::int32_t* result = nullptr);

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace plat::tracer
