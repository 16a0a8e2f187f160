// The texts the service sends its clients: replies to requests and the
// notifications pushed to every client. All JSON is built as text; every
// value that stands between quotes is escaped as a JSON string, so what a
// client, a caller id or a file name holds can never break the message.
#pragma once

#include <QString>
#include <cstdint>

#include "platform/core/winmsg.h"

namespace ClientText {

// The characters of a JSON string without its quotes: \" \\ and the control
// characters below 0x20 escaped, everything else as it stands.
QString Escape(const QString& text);
// `text` between quotes, escaped.
QString Quoted(const QString& text);

// "file://" + the path with "\" turned into "/", as UTF-8, in Base64.
QString Url64(const QString& path);
// Base64 of the UTF-8 of a text; the empty text gives the empty text.
QString Text64(const QString& text);
// Unix seconds of the moment followed by "000" (reads as milliseconds).
QString Time(const plat::LocalTime& t);
// Whole seconds from start to end.
std::int64_t Duration(const plat::LocalTime& start, const plat::LocalTime& end);

// ---- replies ----------------------------------------------------------------------
QString HandshakeReply();
QString Ack();  // {"type":3}: login acknowledgement and heartbeat answer
QString LoginVersion(const QString& version);
// `id` is the request id already in its JSON form (see RequestId).
QString Success(const QString& id);
QString Failure(const QString& id, const QString& description);
QString Volumes(const QString& id, std::int32_t spk, std::int32_t mic);
QString SipLoginAnswer(const QString& id, std::int32_t accountId);

// ---- notifications (without the CR LF that NotifyClient adds) ----------------------
QString Envelope(const QString& route, const QString& members);
// The "from", "to" and "cid" members of the recording notifications.
QString Parties(const QString& from, const QString& to, const QString& cid);

QString CallState(std::int32_t state, const QString& number);       // states 1-5 and 8
QString DeviceState(std::int32_t serial, const QString& type, bool success, const QString& version);  // 7
QString StateOnly(std::int32_t state);                                // state 0
QString Ringing(const QString& caller);                               // state 6
QString CallFailed(std::int32_t reason);
QString MicIn(bool plugged);
QString StartPlay(const QString& file, const plat::LocalTime& start);
QString Played(const QString& file, const plat::LocalTime& start, const plat::LocalTime& end);
QString StartRecord(const QString& parties, const QString& file, const plat::LocalTime& start);
QString Recorded(const QString& parties, const QString& file, const plat::LocalTime& start, const plat::LocalTime& end);
QString SpeechTimeout(const QString& parties, std::int64_t duration);
QString ConversationFinish(const QString& parties, const QString& file, const QString& secondFile,
                           const plat::LocalTime& start, const plat::LocalTime& end);
QString DialResult(const QString& label);  // empty when the label is empty: nothing is sent
QString SipLoginResult(std::int32_t accountId, bool success);
QString OnDTMF(const QString& digits);
QString FatalError(const QString& message);
QString StartRecognize(const plat::LocalTime& start);
QString SplitRecorded(const QString& parties, const QString& file, const QString& result, const plat::LocalTime& start);
QString Recognized(const QString& text);

}  // namespace ClientText
