// The trace of the connections the client port refuses, kept small whatever
// another user sends: the first refusal of each owner is traced as it
// comes; later ones are counted, and the count goes out as one line at most
// once a minute.
#pragma once

#include <QSet>
#include <QString>
#include <cstdint>

class PeerRefusals {
public:
    static constexpr std::uint32_t kCountIntervalMs = 60000;
    // A refusal of `owner` (a uid, or what stands for an owner not known),
    // whose own line is `line`, at the tick `nowMs`: the line to trace now,
    // or empty when it is only counted.
    QString Refused(const QString& owner, const QString& line, std::uint32_t nowMs);

private:
    QSet<QString> traced_;
    std::int64_t counted_ = 0;     // refusals not traced since the last count line
    std::uint32_t countSince_ = 0;  // the tick of the first of them
};
