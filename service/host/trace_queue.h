// modTrace, the queue: the log lines of one loop turn, kept in a fixed
// buffer and written to the daily log in one write(2) when the turn ends,
// after the turn's replies have gone out. The viewer's messages of the same
// lines follow, in the same order. Lines carry the time they were traced.
//
// The queue is written first by everything that ends the log or the
// process in order (the day's roll, ResetState, ExitProcess, the end of
// main) and by the crash filter, from its handler, through
// QueuedLogBytes; so a crash loses no line, and a kill that no handler sees
// at most the lines of the turn it cut.
#pragma once

#include <QByteArray>
#include <cstddef>

namespace modTrace {

// The buffer's size: a turn that traces more writes out what is queued and
// goes on (no line is dropped); a single longer line is written at once.
inline constexpr std::size_t kTraceQueueBytes = 256 * 1024;

// Queues one line for the open daily log (its bytes with the CR LF; empty:
// nothing for the file) and the viewer's message of it (empty: none), and
// asks the loop to write them when the turn ends.
void QueueLine(const QByteArray& logLine, const QByteArray& viewerMessage);

// Writes what is queued: the log's bytes to the open daily log in one
// write, then the viewer's messages in order. Does nothing when empty.
void WriteQueuedLines();

// For a signal handler (async-signal-safe): the log bytes queued and not
// yet written, at `*data`.
std::size_t QueuedLogBytes(const char** data);

}  // namespace modTrace
