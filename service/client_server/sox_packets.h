// SoxPacket framing: the per-socket buffers of the socket engine, the packet
// count (a 4-byte little-endian length - 1 in front of the bytes) and the
// reader that takes packets from the front of a receive buffer.
//
// A count of 100001 or more (or a negative one) is no frame: such data is a
// client writing bare lines, delivered as it stands. A trailing piece of it
// without CR LF that is not complete JSON waits for the rest of its line; a
// line that grows past kSoxMaxLine that way is refused whole, its bytes
// dropped up to its CR LF. The waiting piece is searched for its CR LF and
// followed by a JsonEndScan only where new bytes came, and parsed as JSON
// only once it can be whole, so a long line in many small receives costs
// about its length.
#pragma once

#include <QByteArray>
#include <cstdint>

#include "service/client_server/json_end_scan.h"

// What the reader knows of an unframed line that waits for the rest: its
// first `searched` held bytes hold no CR LF and `json` has seen them all;
// `notJson`: they were parsed once and are no JSON (more blanks keep it so).
struct SoxWaitingLine {
    std::int32_t searched = 0;
    JsonEndScan json;
    bool notJson = false;
};

// The held bytes are bytes[head, size): packets leave from the front by
// moving `head`, and the storage is compacted only once most of it is gone,
// so a pass that takes many short packets moves each byte about once.
struct SoxBuffer {
    QByteArray bytes;
    std::int32_t head = 0;
    std::int32_t lastSent = -1;  // send buffer: index of the last held byte handed to the network
    bool refusing = false;       // receive buffer: dropping the rest of a refused line
    SoxWaitingLine waiting;      // receive buffer: the unframed line at the front, when one waits
    std::int32_t Held() const { return static_cast<std::int32_t>(bytes.size()) - head; }
    const char* Data() const { return bytes.constData() + head; }
    // Removes the first n held bytes (all of them empties the buffer).
    void Drop(std::int32_t n) {
        if (n >= Held()) {
            Reset();
            return;
        }
        head += n;
        waiting = {};
        if (head > bytes.size() / 2) Compact();
    }
    void Compact() {
        if (head == 0) return;
        bytes.remove(0, head);
        head = 0;
    }
    void Reset() {
        bytes = QByteArray();
        head = 0;
        lastSent = -1;
        refusing = false;
        waiting = {};
    }
};

// Counts from here on are no frame.
constexpr std::int32_t kSoxUnframed = 100001;
// The longest unframed line the engine takes (bytes before its CR LF).
constexpr std::int32_t kSoxMaxLine = 1024 * 1024;

// Reads and writes the little-endian 32-bit count of a packet.
std::int32_t SoxReadCount(const QByteArray& bytes, int offset = 0);
QByteArray SoxFrame(const QByteArray& payload);

// What one step of the reader did.
struct SoxReadStep {
    bool progress = false;          // report bytesRecv / bytesRemaining of the packet at the front
    std::int32_t bytesRecv = 0;
    std::int32_t bytesRemaining = 0;
    bool delivered = false;         // `packet` was taken from the front
    QByteArray packet;
    std::int64_t refusedLine = 0;   // > 0: a line of that many bytes so far was refused
    bool more = false;              // another step may give something at once
    std::int64_t bytesSearched = 0; // bytes this step searched for a CR LF
    std::int32_t jsonParses = 0;    // JSON parses this step made
};

// Whether the reader has anything to look at in `b`.
bool SoxReaderHasWork(const SoxBuffer& b);
// One step of the reader on the receive buffer `b`.
SoxReadStep SoxReadNext(SoxBuffer& b);
