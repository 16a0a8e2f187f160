// SoxTransportTrace: the facade's trace of the engine's transport lines
// (states, statuses, receive progress) before the first handshake, with a
// share per connection: at most kSoxTransportShare characters of them, then
// one line saying that the connection's lines are cut until it closes, and at
// the close the total that was cut. A client that writes megabytes before it
// shakes hands so adds a few kilobytes to the log, not a line per receive.
#pragma once

#include <QHash>
#include <QString>
#include <cstdint>

constexpr qsizetype kSoxTransportShare = 4096;

class SoxTransportTrace {
public:
    // Traces `text`, a transport line of connection `inSox`, within its share.
    void Line(std::int32_t inSox, const QString& text);
    // The connection closed: the total cut, when any, is traced and its next
    // lines have a new share.
    void Closed(std::int32_t inSox);

private:
    struct Share {
        qsizetype traced = 0;
        bool cutting = false;
        std::int64_t cutLines = 0;
        std::int64_t cutChars = 0;
    };
    QHash<std::int32_t, Share> shares_;
};
