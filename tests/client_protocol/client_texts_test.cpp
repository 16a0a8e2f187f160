/*
 * Compares the texts built for clients with complete literals, down to the spaces after commas and
 * colons. Fixed start and end times make the results repeatable, and a fragment naming the call's
 * parties is built once and handed to several of the builders. A second test covers the escaping
 * of values that end up between quotes.
 */
#include <gtest/gtest.h>

#include "service/client_server/client_texts.h"

using namespace ClientText;

namespace {
const plat::LocalTime kStart{2018, 11, 7, 10, 0, 0, 0};
// Lies 5.4 seconds after the start, so that rounding shows: the expected duration is 5, and the
// end time is 1541584805000 with the 400 milliseconds dropped.
const plat::LocalTime kEnd{2018, 11, 7, 10, 0, 5, 400};
}  // namespace

// The irregular spacing, such as a space before "code" but none before "sys", is part of what is
// checked. A builder that is tidied up will fail here even if its JSON means the same.
TEST(ClientTexts, EnvelopesAndBodiesAreByteExact) {
    // 2018-11-07 10:00:00 taken as it stands: 1541584800 seconds.
    const QString parties = Parties("02100000000", "10086", "x1");
    // Times come in two units: most builders give milliseconds (1541584800000), StartRecognize and
    // SplitRecorded give seconds (1541584800). Ids and the device type are passed as text and
    // written without quotes, so a caller has to hand over finished JSON such as 7 or null. Empty
    // values take their own path: Recognized switches from "text64" to a plain "text", and
    // DialResult gives an empty string with no envelope at all. SipLoginAnswer has a space before
    // "id" that Success does not have.
    struct Case { QString got; const char* want; } cases[] = {
        {CallState(5, "10086"), R"({"type":4,"route":"onCallStateChange", "code":200, "body":{"state":5, "number":"10086"}})"},
        {CallState(2, ""), R"({"type":4,"route":"onCallStateChange", "code":200, "body":{"state":2, "number":""}})"},
        {DeviceState(0, "0", false, "1.0.0.41"),
         R"({"type":4,"route":"onCallStateChange", "code":200, "body":{"state":7, "serial":0, "type":0, "success":false,"version":"1.0.0.41"}})"},
        {StateOnly(0), R"({"type":4,"route":"onCallStateChange", "code":200, "body":{"state":0}})"},
        {Ringing("13800000000"), R"({"type":4,"route":"onCallStateChange", "code":200, "body":{"state":6, "number":"13800000000"}})"},
        {MicIn(true), R"({"type":4,"route":"onMessage", "code":200, "body":{"micIn":true}})"},
        {CallFailed(486), R"({"type":4,"route":"onCallFailed", "code":200, "body":{"reason":486}})"},
        {Played("C:\\a\\b.wav", kStart, kEnd),
         R"({"type":4,"route":"onPlayed", "code":200, "body":{"url64":"ZmlsZTovL0M6L2EvYi53YXY=","startTime":1541584800000,"endTime":1541584805000,"duration":5}})"},
        {StartRecord(parties, "/r/a.wav", kStart),
         R"({"type":4,"route":"onStartRecord", "code":200, "body":{"from":"02100000000", "to":"10086", "cid":"x1","url64":"ZmlsZTovLy9yL2Eud2F2","startTime":1541584800000}})"},
        {SpeechTimeout(parties, 12),
         R"({"type":4,"route":"onSpeechTimeout", "code":200, "body":{"from":"02100000000", "to":"10086", "cid":"x1","duration":12}})"},
        {ConversationFinish(parties, "/r/a.wav", "", kStart, kEnd),
         R"({"type":4,"route":"onConversationFinish", "code":200, "body":{"from":"02100000000", "to":"10086", "cid":"x1","url64":"ZmlsZTovLy9yL2Eud2F2","ssurl64":"ZmlsZTovLw==","startTime":1541584800000,"endTime":1541584805000,"duration":5}})"},
        {DeviceState(20230001, "2", true, "1.0.0.41"),
         R"({"type":4,"route":"onCallStateChange", "code":200, "body":{"state":7, "serial":20230001, "type":2, "success":true,"version":"1.0.0.41"}})"},
        {MicIn(false), R"({"type":4,"route":"onMessage", "code":200, "body":{"micIn":false}})"},
        {StartPlay("/p/a.wav", kStart),
         R"({"type":4,"route":"onStartPlay", "code":200, "body":{"url64":"ZmlsZTovLy9wL2Eud2F2","startTime":1541584800000}})"},
        {Recorded(parties, "/r/a.wav", kStart, kEnd),
         R"({"type":4,"route":"onRecorded", "code":200, "body":{"from":"02100000000", "to":"10086", "cid":"x1","url64":"ZmlsZTovLy9yL2Eud2F2","startTime":1541584800000,"endTime":1541584805000,"duration":5}})"},
        {Recorded(Parties("", "", ""), "/r/a.wav", kStart, kStart),
         R"({"type":4,"route":"onRecorded", "code":200, "body":{"from":"", "to":"", "cid":"","url64":"ZmlsZTovLy9yL2Eud2F2","startTime":1541584800000,"endTime":1541584800000,"duration":0}})"},
        {SplitRecorded(parties, "/r/s.wav", QString::fromUtf8("你好"), kStart),
         R"({"type":4,"route":"onSplitRecorded", "code":200, "body":{"from":"02100000000", "to":"10086", "cid":"x1","url64":"ZmlsZTovLy9yL3Mud2F2","result64":"5L2g5aW9","startTime":1541584800}})"},
        {FatalError("x"), R"({"type":4,"route":"onFatalError", "code":200, "body":{"msg":"x"}})"},
        {SipLoginResult(0, false), R"({"type":4,"route":"onSipLoginResult", "code":200, "body":{"accId":0,"success":false}})"},
        {Failure("null", "a\"b"), R"({"type":4,"id":null, "code":500, "body":{"error":"a\"b"}})"},
        {SipLoginResult(3, true), R"({"type":4,"route":"onSipLoginResult", "code":200, "body":{"accId":3,"success":true}})"},
        {OnDTMF("7#"), R"({"type":4,"route":"onDTMF", "code":200, "body":{"dtmf":"7#"}})"},
        {StartRecognize(kStart), R"({"type":4,"route":"onStartRecognize", "code":200, "body":{"startTime":1541584800}})"},
        {Recognized(""), R"({"type":4,"route":"onRecognized", "code":200, "body":{"text":""}})"},
        {Recognized("ok"), R"({"type":4,"route":"onRecognized", "code":200, "body":{"text64":"b2s="}})"},
        {DialResult("busy"), R"({"type":4,"route":"onDialResult", "code":200, "body":{"result":"busy"}})"},
        {DialResult(""), ""},
        {HandshakeReply(), R"({"type":1,"sys":{"heartbeat":600}, "code":200, "body":{}})"},
        {Ack(), R"({"type":3})"},
        {LoginVersion("1.0.0.41"), R"({"type":4,"route":"onMessage", "code":200, "body":{"version":"1.0.0.41"}})"},
        {Success("7"), R"({"type":4,"id":7, "code":200, "body":{}})"},
        {Failure("8", "Type mismatch"), R"({"type":4,"id":8, "code":500, "body":{"error":"Type mismatch"}})"},
        {Volumes("9", 3, 4), R"({"type":4,"id":9, "code":200, "body":{"spkVolumn":3,"micVolumn":4}})"},
        {SipLoginAnswer("13", 2), R"({"type":4, "id":13, "code":200, "body":2})"},
    };
    // Plain strings make the printed difference readable when a row fails, and the loop goes on to
    // the remaining rows.
    for (auto& c : cases) EXPECT_EQ(c.got.toStdString(), std::string(c.want));
}

// Values such as a dialled number come from outside and go between quotes in hand-built JSON, so
// an unescaped quote would end the string and let the rest be read as further members.
TEST(ClientTexts, QuotedValuesAreEscaped) {
    // The number tries exactly that: a quote, a closing brace and a new member "x". Every quote
    // and the backslash get a backslash in front, the line break becomes \n, and all of it stays
    // inside "number".
    EXPECT_EQ(CallState(6, "1\"},\"x\":\"\\\n").toStdString(),
              R"({"type":4,"route":"onCallStateChange", "code":200, "body":{"state":6, "number":"1\"},\"x\":\"\\\n"}})");
    EXPECT_EQ(Escape(QString(QChar(1))), "\\u0001");
    EXPECT_EQ(Escape(QString(QChar(0x1f))), "\\u001f");
    EXPECT_EQ(Escape("\r\t\b\f "), "\\r\\t\\b\\f ");
    EXPECT_EQ(FatalError(QString::fromUtf8("设备")).toStdString(),
              std::string(R"({"type":4,"route":"onFatalError", "code":200, "body":{"msg":")") + "设备" + "\"}}");
}
