// A table of exports that stands in for the SIP library: it records every
// call and answers with the results a test sets.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>

#include "service/telephony/cpjsip.h"

namespace fakesip {

struct State {
    QStringList calls;                 // "Init 6001 -1 -1 0", "SetMicLevel -128", ...
    std::deque<std::int32_t> initResults;  // results of the next PjsipInit calls (0 when empty)
    // As the library: PjsipInit builds its state whatever its result, and
    // only PjsipShutdown takes it down; an Init on a built state fails.
    bool created = false;
    // As the library: a hang-up posts the call's DISCONNCTD state (with this
    // code) to the window of the start; 0 posts nothing.
    std::int32_t hangUpDisconnects = 0;
    std::int32_t window = 0;
    std::int32_t registerResult = 0;
    int registerRaises = 0;  // the next Register calls that raise an error (an exception)
    std::int32_t nextAccount = 0;
    std::int32_t makeCallResult = 0;
    std::int32_t startAllRecordResult = 0, startRecordResult = 0;  // as the library's statuses
    std::int32_t adjustMic = 0, adjustSpk = 0;
    std::int32_t micLevel = 0, spkLevel = 0;  // last set
    QStringList Named(const QString& prefix) const;
};

State& S();
void Reset();
const PjsipApi* Table();

}  // namespace fakesip
