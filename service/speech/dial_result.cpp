/*
 * Turns a recognized text into one report per call, guarded by dialResultReported until LineReady
 * clears it. Callbacks that are not set are skipped.
 */
#include "service/speech/dial_result.h"

namespace DialResult {

bool OnDialResultDetected(FormPart& form, const QString& text) {
    QString label;
    if (!text.isEmpty()) {
        // "da:busy" gives "busy", or "busy-refuse" once ringback was heard. An empty text is still
        // reported, with an empty label.
        label = text.mid(3);  // drops "da:"
        if (label == "busy" && form.ringbackDetected) label = "busy-refuse";
        if (form.showMsg) form.showMsg(QString::fromUtf8("检测识别出被叫号码状态为:") + label, true);
    }
    if (form.dialResultReported) return false;
    form.dialResultReported = true;
    if (form.notifyDialResult) form.notifyDialResult(label);
    if (form.stopDialRecord) form.stopDialRecord();
    if (!form.fastHangoffBaseOnDAR) return true;
    if (form.showMsg)
        form.showMsg(QString::fromUtf8("检测到被叫号码状态异常:") + label + QString::fromUtf8(", 主动挂断!"), true);
    if (form.hangup) form.hangup();
    return true;
}

void LineReady(FormPart& form) {
    form.ringbackDetected = false;
    form.dialResultReported = false;
}

}  // namespace DialResult
