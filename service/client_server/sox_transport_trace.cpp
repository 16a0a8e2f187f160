/*
 * Caps the trace text of each connection by a character count kept under its number; closing
 * removes that entry, so a reused number starts afresh.
 */
#include "service/client_server/sox_transport_trace.h"

#include "service/host/trace.h"

void SoxTransportTrace::Line(std::int32_t inSox, const QString& text) {
    Share& s = shares_[inSox];
    if (!s.cutting && s.traced + text.size() <= kSoxTransportShare) {
        s.traced += text.size();
        modTrace::Trace(text);
        return;
    }
    if (!s.cutting) {
        // Stays set until Closed, so a later line is dropped even if it is short enough to fit the
        // share; this line counts as cut too.
        s.cutting = true;
        modTrace::Trace("Sox: " + QString::number(inSox) + " transport lines cut after " +
                        QString::number(kSoxTransportShare) + " characters until the connection closes");
    }
    ++s.cutLines;
    s.cutChars += text.size();
}

void SoxTransportTrace::Closed(std::int32_t inSox) {
    auto it = shares_.find(inSox);
    if (it == shares_.end()) return;
    if (it->cutting)
        modTrace::Trace("Sox: " + QString::number(inSox) + " closed; transport lines cut: " +
                        QString::number(it->cutLines) + ", characters cut: " + QString::number(it->cutChars));
    shares_.erase(it);
}
