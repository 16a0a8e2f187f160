/*
 * Builds each message by joining literals with converted values, so member order and spacing are
 * fixed by the text here. Escape, Quoted, Text64, Url64 and Time turn raw values into fragments
 * that are ready for JSON. The reply functions place those fragments straight into a complete
 * object, while the notifications pass their body members through Envelope. The functions keep no
 * state and send nothing; the caller hands the returned text to the connection.
 */
#include "service/client_server/client_texts.h"

#include "platform/core/local_time.h"
#include "service/foundation/enc64.h"
#include "service/foundation/unix_time.h"

namespace ClientText {

QString Escape(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QLatin1String("\\\""); break;
        case '\\': out += QLatin1String("\\\\"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        case '\b': out += QLatin1String("\\b"); break;
        case '\f': out += QLatin1String("\\f"); break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QChar('0'));
            else
                out += c;
        }
    }
    return out;
}

QString Quoted(const QString& text) { return '"' + Escape(text) + '"'; }

// The Base64 alphabet has neither quotes nor backslashes, so callers may put the result between
// quotes without Escape.
QString Text64(const QString& text) {
    if (text.isEmpty()) return {};
    return Enc64::Base64Encode(Enc64::StringToUtf8(text));
}

QString Url64(const QString& path) { return Text64("file://" + QString(path).replace('\\', '/')); }

// Appending three zeros as text scales seconds to milliseconds without arithmetic that could
// overflow: 1700000000 becomes 1700000000000. Fractions of a second are not carried.
QString Time(const plat::LocalTime& t) { return QString::number(MunixTime::ToUnixTime(t)) + "000"; }

// One operand is widened first, so the subtraction runs in 64 bits. The result is negative when
// end lies before start.
std::int64_t Duration(const plat::LocalTime& start, const plat::LocalTime& end) {
    return static_cast<std::int64_t>(MunixTime::ToUnixTime(end)) - MunixTime::ToUnixTime(start);
}

// ---- replies ----------------------------------------------------------------------

QString HandshakeReply() { return QStringLiteral(R"({"type":1,"sys":{"heartbeat":600}, "code":200, "body":{}})"); }

QString Ack() { return QStringLiteral(R"({"type":3})"); }

QString LoginVersion(const QString& version) {
    return R"({"type":4,"route":"onMessage", "code":200, "body":{"version":)" + Quoted(version) + "}}";
}

// The id goes in without quotes or escaping, so it must already be a valid JSON value: 7 gives
// "id":7, and a string id must bring its own quotes.
QString Success(const QString& id) { return R"({"type":4,"id":)" + id + R"(, "code":200, "body":{}})"; }

QString Failure(const QString& id, const QString& description) {
    return R"({"type":4,"id":)" + id + R"(, "code":500, "body":{"error":)" + Quoted(description) + "}}";
}

QString Volumes(const QString& id, std::int32_t spk, std::int32_t mic) {
    return R"({"type":4,"id":)" + id + R"(, "code":200, "body":{"spkVolumn":)" + QString::number(spk) +
           R"(,"micVolumn":)" + QString::number(mic) + "}}";
}

// The body is the bare account number here, not an object as in the other replies.
QString SipLoginAnswer(const QString& id, std::int32_t accountId) {
    return R"({"type":4, "id":)" + id + R"(, "code":200, "body":)" + QString::number(accountId) + "}";
}

// ---- notifications ----------------------------------------------------------------

QString Envelope(const QString& route, const QString& members) {
    // Only the route is quoted here. The members go between the braces as they stand, so the
    // caller must have escaped each value and set the commas. Route onDTMF with the member
    // "dtmf":"5" ends in "body":{"dtmf":"5"}}.
    return R"({"type":4,"route":)" + Quoted(route) + R"(, "code":200, "body":{)" + members + "}}";
}

// The fragment has no comma at either end, so functions that add members after it start their own
// text with one.
QString Parties(const QString& from, const QString& to, const QString& cid) {
    return R"("from":)" + Quoted(from) + R"(, "to":)" + Quoted(to) + R"(, "cid":)" + Quoted(cid);
}

namespace {
// JSON knows only the lower-case words, unlike the True and False used in the log lines.
QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }
// Mixes units: the two moments are in milliseconds, the duration in seconds. A start of 1700000000
// and an end of 1700000012 give 1700000000000, 1700000012000 and 12.
QString times(const plat::LocalTime& start, const plat::LocalTime& end) {
    return R"("startTime":)" + Time(start) + R"(,"endTime":)" + Time(end) + R"(,"duration":)" +
           QString::number(Duration(start, end));
}
}  // namespace

QString CallState(std::int32_t state, const QString& number) {
    return Envelope("onCallStateChange", R"("state":)" + QString::number(state) + R"(, "number":)" + Quoted(number));
}

// The type is inserted unquoted, unlike the version, so the caller must pass it as a finished JSON
// value.
QString DeviceState(std::int32_t serial, const QString& type, bool success, const QString& version) {
    return Envelope("onCallStateChange", R"("state":7, "serial":)" + QString::number(serial) + R"(, "type":)" + type +
                                             R"(, "success":)" + boolText(success) + R"(,"version":)" + Quoted(version));
}

QString StateOnly(std::int32_t state) { return Envelope("onCallStateChange", R"("state":)" + QString::number(state)); }

QString Ringing(const QString& caller) {
    return Envelope("onCallStateChange", R"("state":6, "number":)" + Quoted(caller));
}

QString CallFailed(std::int32_t reason) { return Envelope("onCallFailed", R"("reason":)" + QString::number(reason)); }

QString MicIn(bool plugged) { return Envelope("onMessage", R"("micIn":)" + boolText(plugged)); }

QString StartPlay(const QString& file, const plat::LocalTime& start) {
    return Envelope("onStartPlay", R"("url64":")" + Url64(file) + R"(","startTime":)" + Time(start));
}

// The first literal opens the quote around the Base64 text; the next closes it and adds the comma
// that times() does not bring itself. The other functions that end in times() are joined the same
// way.
QString Played(const QString& file, const plat::LocalTime& start, const plat::LocalTime& end) {
    return Envelope("onPlayed", R"("url64":")" + Url64(file) + R"(",)" + times(start, end));
}

QString StartRecord(const QString& parties, const QString& file, const plat::LocalTime& start) {
    return Envelope("onStartRecord", parties + R"(,"url64":")" + Url64(file) + R"(","startTime":)" + Time(start));
}

QString Recorded(const QString& parties, const QString& file, const plat::LocalTime& start, const plat::LocalTime& end) {
    return Envelope("onRecorded", parties + R"(,"url64":")" + Url64(file) + R"(",)" + times(start, end));
}

QString SpeechTimeout(const QString& parties, std::int64_t duration) {
    return Envelope("onSpeechTimeout", parties + R"(,"duration":)" + QString::number(duration));
}

QString ConversationFinish(const QString& parties, const QString& file, const QString& secondFile,
                           const plat::LocalTime& start, const plat::LocalTime& end) {
    return Envelope("onConversationFinish", parties + R"(,"url64":")" + Url64(file) + R"(","ssurl64":")" +
                                                Url64(secondFile) + R"(",)" + times(start, end));
}

// The caller must test for the empty result, since NotifyClient would still add a line end to it
// and send that.
QString DialResult(const QString& label) {
    if (label.isEmpty()) return {};
    return Envelope("onDialResult", R"("result":)" + Quoted(label));
}

QString SipLoginResult(std::int32_t accountId, bool success) {
    return Envelope("onSipLoginResult",
                    R"("accId":)" + QString::number(accountId) + R"(,"success":)" + boolText(success));
}

QString OnDTMF(const QString& digits) { return Envelope("onDTMF", R"("dtmf":)" + Quoted(digits)); }

QString FatalError(const QString& message) { return Envelope("onFatalError", R"("msg":)" + Quoted(message)); }

// The start time is in plain seconds here and in SplitRecorded, without the three zeros that Time
// appends for the other notifications.
QString StartRecognize(const plat::LocalTime& start) {
    return Envelope("onStartRecognize", R"("startTime":)" + QString::number(MunixTime::ToUnixTime(start)));
}

QString SplitRecorded(const QString& parties, const QString& file, const QString& result, const plat::LocalTime& start) {
    return Envelope("onSplitRecorded", parties + R"(,"url64":")" + Url64(file) + R"(","result64":")" +
                                           Text64(result) + R"(","startTime":)" +
                                           QString::number(MunixTime::ToUnixTime(start)));
}

// An empty text goes out under the member text, any other under text64, so a receiver has to
// accept both names.
QString Recognized(const QString& text) {
    if (text.isEmpty()) return Envelope("onRecognized", R"("text":"")");
    return Envelope("onRecognized", R"("text64":")" + Text64(text) + '"');
}

}  // namespace ClientText
