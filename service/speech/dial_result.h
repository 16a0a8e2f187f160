// The main form's reaction to a dial-result label ("da:" + label from the
// offline grammar): report it once to the client, stop the dial-phase
// recording and, when asked to, hang up at once.
#pragma once

#include <QString>
#include <functional>

namespace DialResult {

// The form's state and the steps of its own that the reaction takes.
struct FormPart {
    bool fastHangoffBaseOnDAR = false;  // setting: hang up when a label arrives
    bool ringbackDetected = false;      // the voice box heard the ringback tone
    bool dialResultReported = false;    // a label went to the client already
    std::function<void(const QString& text, bool show)> showMsg;
    std::function<void(const QString& label)> notifyDialResult;
    std::function<void()> stopDialRecord;
    std::function<void()> hangup;  // DoHangup with keep numbers off, reset off
};

// False when a dial result was reported before.
bool OnDialResultDetected(FormPart& form, const QString& text);

// The line is back at Ready: the next call may report its own dial result
// and hears its own ringback.
void LineReady(FormPart& form);

}  // namespace DialResult
