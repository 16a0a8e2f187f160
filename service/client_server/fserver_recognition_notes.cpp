// The recognition notifications of the main form. The service's own call
// flow starts no recognizer, so nothing sends these; they report the
// recognition dispatcher's current utterance when a caller does.
#include <QDateTime>

#include "service/client_server/client_texts.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/speech/masr.h"

namespace {

// The local time at which the dispatcher's current utterance began: its
// start tick, taken back from now.
plat::LocalTime UtteranceStart() {
    const plat::LocalTime now = plat::Now();
    const QDateTime at(QDate(now.year, now.month, now.day), QTime(now.hour, now.minute, now.second, now.millisecond),
                       Qt::UTC);
    const qint64 elapsed = mASR::SegmentStart == 0 ? 0 : static_cast<qint64>(MMain::GetTimeMs()) - mASR::SegmentStart;
    const QDateTime start = at.addMSecs(-elapsed);
    return {start.date().year(), start.date().month(),  start.date().day(),
            start.time().hour(), start.time().minute(), start.time().second(), start.time().msec()};
}

}  // namespace

void FServer::NotifyStartRecognize() {
    MMain::LogDebug("Enter NotifyStartRecognize");
    NotifyClient(ClientText::StartRecognize(UtteranceStart()));
    MMain::LogDebug("Leave NotifyStartRecognize");
}

void FServer::NotifyOnSplitRecorded(const QString& result) {
    MMain::LogDebug("Enter NotifyOnSplitRecorded");
    NotifyClient(ClientText::SplitRecorded(ClientText::Parties(mOwnNumber, CurrentNumber(), mCid), mASR::SegmentPath,
                                           result, UtteranceStart()));
    MMain::LogDebug("Leave NotifyOnSplitRecorded");
}

void FServer::NotifyRecognized(const QString& text) {
    MMain::LogDebug("Enter NotifyRecognized");
    NotifyClient(ClientText::Recognized(text));
    MMain::LogDebug("Leave NotifyRecognized");
}
