#include "service/host/trace_queue.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/core/winmsg.h"
#include "service/foundation/mfile.h"
#include "service/host/mmain.h"
#include "service/host/tracer_link.h"

namespace modTrace {

namespace {

// Plain memory for the crash filter: the bytes before g_used are complete
// lines (published with release, read with acquire).
char g_log[kTraceQueueBytes];
std::atomic<std::size_t> g_used{0};

std::vector<QByteArray> g_viewer;
std::size_t g_viewerBytes = 0;

// The loop that will write the queue at its turn's end (none asked yet).
plat::EventLoop* g_askedLoop = nullptr;

void askForTurnEnd() {
    plat::EventLoop* loop = &plat::Loop();
    if (g_askedLoop == loop) return;
    g_askedLoop = loop;
    loop->AtTurnEnd([loop] {
        if (g_askedLoop == loop) g_askedLoop = nullptr;
        WriteQueuedLines();
    });
}

void writeLog(const char* data, std::size_t size) {
    if (size == 0 || MMain::LogFileNo <= 0) return;
    MFile::WriteNumber(MMain::LogFileNo, QByteArray::fromRawData(data, static_cast<qsizetype>(size)));
}

}  // namespace

void QueueLine(const QByteArray& logLine, const QByteArray& viewerMessage) {
    const auto lineSize = static_cast<std::size_t>(logLine.size());
    const auto viewerSize = static_cast<std::size_t>(viewerMessage.size());
    if (lineSize == 0 && viewerSize == 0) return;
    if (g_used.load(std::memory_order_relaxed) + lineSize > kTraceQueueBytes ||
        g_viewerBytes + viewerSize > kTraceQueueBytes)
        WriteQueuedLines();
    if (lineSize > kTraceQueueBytes || viewerSize > kTraceQueueBytes) {
        // Larger than the whole queue, which is empty now: written in place.
        writeLog(logLine.constData(), lineSize);
        if (viewerSize) SendTracerMessage(viewerMessage);
        return;
    }
    std::size_t used = g_used.load(std::memory_order_relaxed);
    std::memcpy(g_log + used, logLine.constData(), lineSize);
    g_used.store(used + lineSize, std::memory_order_release);
    if (viewerSize) {
        g_viewer.push_back(viewerMessage);
        g_viewerBytes += viewerSize;
    }
    askForTurnEnd();
}

void WriteQueuedLines() {
    writeLog(g_log, g_used.load(std::memory_order_relaxed));
    g_used.store(0, std::memory_order_release);
    if (g_viewer.empty()) return;
    std::vector<QByteArray> messages;
    messages.swap(g_viewer);
    g_viewerBytes = 0;
    for (const QByteArray& m : messages) SendTracerMessage(m);
}

std::size_t QueuedLogBytes(const char** data) {
    *data = g_log;
    return g_used.load(std::memory_order_acquire);
}

}  // namespace modTrace
