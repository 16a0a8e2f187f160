// The call flows of the voice box, each against its golden transcript in
// tests/telephony/golden/<flow>.txt: the SDK calls in order, the window's
// texts and the notifications' bytes, with their virtual times.
//
// `make update-golden` (VOSTREL_UPDATE_GOLDEN=1) rewrites the files from what
// the code does now and fails every case, so that a run with the variable set
// never passes; a rewritten file is only right once it was read against what
// the flow must do.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <algorithm>
#include <functional>
#include <vector>

#include "platform/voicebox/driver.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "tests/telephony/box_form_fixture.h"
#include "tests/telephony/call_transcript.h"

namespace {

// ---- comparing --------------------------------------------------------------------------

// A unified diff of two line lists (expected -> actual), 3 lines of context.
QString UnifiedDiff(const QStringList& a, const QStringList& b, const QString& name) {
    const int n = int(a.size()), m = int(b.size());
    // lcs[i][j] is the length of the longest common subsequence of a from i and b from j. The
    // extra row and column stay 0, so the last lines need no bounds check, and filling from the
    // end lets the walk below run forwards.
    std::vector<std::vector<int>> lcs(n + 1, std::vector<int>(m + 1, 0));
    for (int i = n - 1; i >= 0; --i)
        for (int j = m - 1; j >= 0; --j)
            lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    // Both indices are kept for every kind: a '-' also holds the next line of b and a '+' the next
    // of a, so a hunk can take its two start lines from its first entry.
    struct Op {
        char kind;  // ' ', '-', '+'
        int ai, bi;
    };
    std::vector<Op> ops;
    int i = 0, j = 0;
    while (i < n || j < m) {
        // Equal lines are taken as common at once. On a tie the deletion goes first, so a changed
        // line appears as '-' followed by '+'. When one list has run out, the rest of the other
        // follows as it is.
        if (i < n && j < m && a[i] == b[j]) ops.push_back({' ', i++, j++});
        else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) ops.push_back({'-', i++, j});
        else ops.push_back({'+', i, j++});
    }
    QString out = "--- " + name + " (golden)\n+++ " + name + " (this run)\n";
    const int k = int(ops.size());
    for (int s = 0; s < k;) {
        if (ops[s].kind == ' ') {
            ++s;
            continue;
        }
        int from = std::max(0, s - 3), to = s;
        // Extend the hunk while changes are less than 7 lines apart.
        for (int e = s; e < k; ++e) {
            // Six unchanged lines between two changes still keep them in one hunk. With seven the
            // hunk ends, and since three lines of context go to each side, two hunks can't
            // overlap.
            if (ops[e].kind != ' ') to = e;
            else if (e - to > 6) break;
        }
        to = std::min(k - 1, to + 3);
        int aStart = ops[from].ai, bStart = ops[from].bi, aLen = 0, bLen = 0;
        QString body;
        for (int e = from; e <= to; ++e) {
            const Op& o = ops[e];
            // A context line counts on both sides, a '-' only in the golden length and a '+' only
            // in that of this run.
            if (o.kind != '+') ++aLen;
            if (o.kind != '-') ++bLen;
            body += QChar(o.kind) + (o.kind == '+' ? b[o.bi] : a[o.ai]) + '\n';
        }
        out += QString("@@ -%1,%2 +%3,%4 @@\n").arg(aStart + 1).arg(aLen).arg(bStart + 1).arg(bLen) + body;
        s = to + 1;
    }
    return out;
}

QStringList ReadLines(const QString& path) {
    QFile f(path);
    // A missing file reads as an empty list, so the whole transcript then shows up as added lines.
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    // WriteLines ends the file with a line feed, which split turns into an empty last entry;
    // without this no written file would compare equal.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

void WriteLines(const QString& path, const QStringList& lines) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // ASSERT_TRUE returns from this function alone, so it has to be void, and the caller goes on
    // after a failure.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write((lines.join('\n') + '\n').toUtf8());
}

// ---- the flows --------------------------------------------------------------------------

class CallFlows;

struct Flow {
    // Also the test's name suffix in gtest, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;   // golden file name
    const char* title;  // its first line
    bool ai;            // --ai=
    bool ac;            // --ac= (continuous recording in AI mode)
    bool loudspeaker;   // setting playOnLoudspeaker
    bool headset;       // a headset (microphone) is plugged into the box
    // Gets the fixture as an argument, so the lambdas in the table need no captures. CallFlows is
    // declared ahead because the two types refer to each other.
    std::function<void(CallFlows&)> run;
};

// gtest finds this function when it prints a parameter; otherwise it would dump the struct's
// bytes.
void PrintTo(const Flow& f, std::ostream* os) { *os << f.name; }

// Runs one table row: SetUp brings the box up and starts the recorder, the row's function drives
// it through the helpers below, and the test body stops the recorder and compares. The service
// gets rec as its loop through TestLoop, so its clock reads pass through the recorder.
class CallFlows : public BoxFormTest, public ::testing::WithParamInterface<Flow> {
public:
    CallTranscript rec{loop};

    // ---- steps of a flow ----------------------------------------------------------------
    void Client(const QString& line) {
        // The step is written before the message is handled, so that its line stands above what it
        // causes.
        rec.Step("client " + line);
        form->ProcessMessage(1, line);
    }
    void MakeCall(const char* number) {
        // The number fills both places: 10086 gives "to" 10086 and "cid" c-10086.
        Client(QString(R"({"t":4,"r":"makeCall","b":{"to":"%1","cid":"c-%1"},"i":"m1"})").arg(number));
    }
    void HangUp(bool soft = false) {
        Client(soft ? R"({"t":4,"r":"hangUp","b":{"soft":true},"i":"h1"})" : R"({"t":4,"r":"hangUp","b":{},"i":"h1"})");
    }
    void OffHook() { Client(R"({"t":4,"r":"offHook","b":{},"i":"o1"})"); }
    // Plays a WAV file of `ms` milliseconds (8 kHz mono 16-bit, a quiet tone) into the call.
    void Play(std::uint32_t ms) {
        const QString path = dir.path() + "/prompt.wav";
        QByteArray pcm;
        // Eight samples make a millisecond, so 3000 ms are 24000 samples or 48000 bytes. The sign
        // changes every 8 samples, a square wave of 500 Hz.
        for (std::uint32_t i = 0; i < ms * 8; ++i) {
            const qint16 v = qToLittleEndian<qint16>(i % 16 < 8 ? 1000 : -1000);
            pcm.append(reinterpret_cast<const char*>(&v), 2);
        }
        // The RIFF size leaves out its own first 8 bytes: 44 bytes of header less 8 are the 36
        // added to the data. 16000 is the byte rate, 8000 samples of 2 bytes. These fields must
        // agree with the samples made above.
        QByteArray wav = "RIFF" + le32(36 + pcm.size()) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(8000) +
                         le32(16000) + le16(2) + le16(16) + "data" + le32(pcm.size()) + pcm;
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(wav);
        // Closing writes out buffered data, so the file is complete before the form is told its
        // path.
        f.close();
        Client(QString(R"({"t":4,"r":"play","b":{"file":"%1"},"i":"p1"})").arg(path));
    }
    void Line(const QString& what, const std::function<bool(vbox::Driver&)>& act) {
        rec.Step(what);
        // A false result marks the test as failed, but the flow runs on and its transcript is
        // still compared.
        EXPECT_TRUE(act(*box)) << what.toStdString();
    }
    // Moves virtual time through Advance; the recorder's own Wait, with its stop condition, is not
    // used here.
    void Wait(std::uint32_t ms) { rec.Advance(ms); }
    std::int32_t State() const { return form->mState; }

protected:
    static QByteArray le32(quint32 v) {
        // Converting first and then copying the raw bytes gives the same file on a host of either
        // byte order.
        v = qToLittleEndian(v);
        return QByteArray(reinterpret_cast<const char*>(&v), 4);
    }
    static QByteArray le16(quint16 v) {
        v = qToLittleEndian(v);
        return QByteArray(reinterpret_cast<const char*>(&v), 2);
    }
    plat::EventLoop& TestLoop() override { return rec; }
    void BeforeLoad() override {
        // Both options are assigned for every row, true or false, so a value set by one flow can't
        // carry over to the next.
        MMain::OptAi = GetParam().ai;
        MMain::OptAc = GetParam().ac;
    }

    void SetUp() override {
        BoxFormTest::SetUp();
        // A fatal failure in the base SetUp leaves just that function, so it must be checked
        // before form and box are used.
        if (HasFatalFailure()) return;
        MMain::RollLogFile();  // today's log from the start, so no call ends on a new file
        if (GetParam().headset) box->PlugMic();
        if (GetParam().loudspeaker)
            form->ProcessMessage(1, R"({"t":4,"r":"setConfig","b":{"config":{"playOnLoudspeaker":true}},"i":"s1"})");
        // The client picks the voice box; the line probe's answer brings Ready.
        form->ProcessMessage(1, R"({"t":4,"r":"checkDevice","b":{"n":2},"i":"d1"})");
        // rec already passes time on here but records nothing, since Start has not run.
        rec.Advance(3000);
        // Every flow begins in state 2 and checks at its end that it is back there. If this fails,
        // gtest skips the test body.
        ASSERT_EQ(form->mState, 2) << "the box did not come up";
        ASSERT_EQ(MMain::DeviceKind, 1);
        // Added before Start, because the lines that Start writes go through the placeholders too.
        // The temporary directory's path differs from run to run.
        rec.AddPlaceholder(dir.path(), "<tmp>");
        rec.Start(*form, *box);
    }
};

// The numbers of the far end.
constexpr const char* kCalled = "10086";
// IncomingRinging spells this number out in its step text, so the two have to be changed together.
constexpr const char* kCaller = "13800000000";

// These wrappers give Line the one signature it takes, also where the box wants arguments, as Ring
// does. The box's bool is passed back for Line to check.
bool Lift(vbox::Driver& b) { return b.LiftHandset(); }
bool PutDown(vbox::Driver& b) { return b.PutDownHandset(); }
bool Answer(vbox::Driver& b) { return b.FarAnswer(); }
bool FarHangup(vbox::Driver& b) { return b.FarHangup(); }
bool RingWithId(vbox::Driver& b) { return b.Ring(kCaller, vbox::CallerId::AfterFirstRing); }
bool Abandon(vbox::Driver& b) { return b.Abandon(); }

// An outgoing call up to Conversation, dialled by the hook pulse (AI mode
// or a headset) or after the user lifts the handset.
void CallUntilConnected(CallFlows& f, bool lift) {
    f.MakeCall(kCalled);
    f.Wait(500);
    if (lift) {
        f.Line("user lifts the handset", Lift);
        f.Wait(500);
    }
    f.Wait(3000);  // dial tone, the digits, the end of dialing
    // Checked before the far end answers, so a dialing that did not finish is reported here and
    // not just as a wrong state after the answer.
    EXPECT_EQ(f.State(), 5);
    f.Line("far end answers", Answer);
    f.Wait(1000);
    EXPECT_EQ(f.State(), 8);
}

void IncomingRinging(CallFlows& f) {
    f.Line("line rings from 13800000000, caller id after the first ring", RingWithId);
    // Returns while the line still rings and nobody has acted; the flow decides whether the call
    // is answered, hung up or given up.
    f.Wait(2500);
    EXPECT_EQ(f.State(), 6);
}

// The four flags in a row are ai, ac, loudspeaker and headset, in that order. The state checks
// inside the flows don't depend on the golden files, so rewriting those can't hide a flow that
// ends in the wrong state. A new row needs a golden file of its own.
const Flow kFlows[] = {
    {"outgoing_handset", "outgoing call, the user lifts the handset, the far end answers, the user puts the handset down",
     false, false, false, false,
     [](CallFlows& f) {
         CallUntilConnected(f, true);
         f.Line("user puts the handset down", PutDown);
         f.Wait(1000);
         EXPECT_EQ(f.State(), 2);
     }},
    {"outgoing_ai_hook_pulse", "AI mode: outgoing call dialled after the hook pulse, the far end answers and hangs up",
     true, false, false, false,
     [](CallFlows& f) {
         CallUntilConnected(f, false);
         f.Line("far end hangs up", FarHangup);
         f.Wait(8000);
         EXPECT_EQ(f.State(), 2);
     }},
    {"incoming_answered", "incoming call answered by the client, the far end hangs up", false, false, false, false,
     [](CallFlows& f) {
         IncomingRinging(f);
         // This is the client's message; the handset of the box is not lifted in this flow.
         f.OffHook();
         f.Wait(1000);
         EXPECT_EQ(f.State(), 8);
         f.Line("far end hangs up", FarHangup);
         f.Wait(8000);
         EXPECT_EQ(f.State(), 2);
     }},
    {"incoming_missed", "incoming call that nobody answers: the caller gives up", false, false, false, false,
     [](CallFlows& f) {
         IncomingRinging(f);
         f.Line("caller gives up", Abandon);
         // Together with the 2500 ms in IncomingRinging this makes 6500 ms from the start of the
         // ringing, just over those 6 s.
         f.Wait(4000);  // the box tells only when no ring came for 6 s
         EXPECT_EQ(f.State(), 2);
     }},
    {"hangup_wait_offhook", "the client hangs up an outgoing call that waits for the handset", false, false, false, false,
     [](CallFlows& f) {
         f.MakeCall(kCalled);
         f.Wait(500);
         // Without AI mode, headset or lifted handset the call stays in state 3.
         EXPECT_EQ(f.State(), 3);
         f.HangUp();
         f.Wait(1000);
         EXPECT_EQ(f.State(), 2);
     }},
    {"hangup_ready", "the client hangs up with no call: the message, and the hook pulse of Ready", false, false, false, false,
     [](CallFlows& f) {
         f.HangUp();
         f.Wait(1000);
         EXPECT_EQ(f.State(), 2);
     }},
    {"hangup_offhook", "the client hangs up while the number is dialled, then the user puts the handset down", false, false,
     false, false,
     [](CallFlows& f) {
         f.MakeCall(kCalled);
         f.Wait(500);
         f.Line("user lifts the handset", Lift);
         // The hang-up has to fall into the dialing: 800 ms after the lift the state is still 4,
         // whereas CallUntilConnected allows 3500 ms before it expects 5.
         f.Wait(800);
         EXPECT_EQ(f.State(), 4);
         f.HangUp();
         f.Wait(1000);
         EXPECT_EQ(f.State(), 2);
         f.Line("user puts the handset down", PutDown);
         f.Wait(500);
         // The call was over before the handset went down, so this late hook change must leave the
         // state as it was.
         EXPECT_EQ(f.State(), 2);
     }},
    {"hangup_calling", "headset plugged: the client hangs up a dialled call before the far end answers", false, false, false,
     true,
     [](CallFlows& f) {
         f.MakeCall(kCalled);
         // The same 500 + 3000 ms as in CallUntilConnected without a lift, but here the far end
         // never answers.
         f.Wait(3500);
         EXPECT_EQ(f.State(), 5);
         f.HangUp();
         f.Wait(1500);
         EXPECT_EQ(f.State(), 2);
     }},
    {"hangup_ringing", "the client hangs up a ringing incoming call", false, false, false, false,
     [](CallFlows& f) {
         IncomingRinging(f);
         f.HangUp();
         f.Wait(1500);
         EXPECT_EQ(f.State(), 2);
     }},
    {"hangup_conversation", "headset plugged: the client hangs up a connected outgoing call", false, false, false, true,
     [](CallFlows& f) {
         CallUntilConnected(f, false);
         f.HangUp();
         f.Wait(1500);
         EXPECT_EQ(f.State(), 2);
     }},
    {"hangup_reset", "headset plugged: the client hangs up a connected call with reset (soft)", false, false, false, true,
     [](CallFlows& f) {
         CallUntilConnected(f, false);
         f.HangUp(true);
         f.Wait(1500);
         EXPECT_EQ(f.State(), 2);
     }},
    {"outgoing_ai_continuous", "AI mode with continuous recording: the whole call and the query recorded, the client hangs up",
     true, true, false, false,
     [](CallFlows& f) {
         // Same steps as hangup_conversation, with AI mode and continuous recording in place of
         // the headset.
         CallUntilConnected(f, false);
         f.HangUp();
         f.Wait(1500);
         EXPECT_EQ(f.State(), 2);
     }},
    {"play_in_conversation", "headset plugged: a file plays into a connected call when the client hangs up", false, false,
     false, true,
     [](CallFlows& f) {
         CallUntilConnected(f, false);
         f.Play(3000);
         // The hang-up comes 1000 ms into a file of 3000 ms, which leaves about 2000 ms of
         // playback for the wait of 3000 ms below.
         f.Wait(1000);
         f.HangUp();
         f.Wait(3000);  // the box's playback runs out on its own
         EXPECT_EQ(f.State(), 2);
     }},
    {"ai_ready_loudspeaker", "AI mode with playOnLoudspeaker: back to Ready after a missed call", true, false, true, false,
     [](CallFlows& f) {
         IncomingRinging(f);
         f.Line("caller gives up", Abandon);
         f.Wait(4000);  // the box tells only when no ring came for 6 s
         EXPECT_EQ(f.State(), 2);
     }},
    {"ai_ready_handset", "AI mode without playOnLoudspeaker: back to Ready after a missed call", true, false, false, false,
     [](CallFlows& f) {
         // The steps are those of ai_ready_loudspeaker and only the loudspeaker flag differs, so a
         // difference between the two transcripts comes from that setting.
         IncomingRinging(f);
         f.Line("caller gives up", Abandon);
         f.Wait(4000);  // the box tells only when no ring came for 6 s
         EXPECT_EQ(f.State(), 2);
     }},
};

TEST_P(CallFlows, MatchesItsGoldenTranscript) {
    const Flow& flow = GetParam();
    flow.run(*this);
    // Must come before Lines is read, since it takes in what happened after the last look.
    rec.Stop();
    // The title is part of the compared text, so changing it in the table means changing the
    // golden file.
    QStringList actual = QStringList{QString("# ") + flow.title} + rec.Lines();
    const QString path = QStringLiteral(VOSTREL_SOURCE_DIR "/tests/telephony/golden/") + flow.name + ".txt";
    if (qEnvironmentVariableIntValue("VOSTREL_UPDATE_GOLDEN") == 1) {
        WriteLines(path, actual);
        ADD_FAILURE() << "wrote " << path.toStdString() << " (VOSTREL_UPDATE_GOLDEN=1 never passes); "
                      << "read it against the flow, then run the test without the variable";
        return;
    }
    const QStringList golden = ReadLines(path);
    // The diff is built only on a mismatch; its table grows with the product of the two lengths.
    if (golden != actual)
        ADD_FAILURE() << "transcript differs from " << path.toStdString() << "\n"
                      << UnifiedDiff(golden, actual, flow.name).toStdString();
}

// The row's name replaces the index in the test's name, so a single flow can be picked with a
// gtest filter.
INSTANTIATE_TEST_SUITE_P(Golden, CallFlows, ::testing::ValuesIn(kFlows),
                         [](const ::testing::TestParamInfo<Flow>& info) { return std::string(info.param.name); });

// ---- the recorder itself --------------------------------------------------------------------

TEST(CallTranscriptBytes, NotificationsShowTheirLineEndAndNonAsciiBytes) {
    // The inputs have no line end; ShownBytes adds it. The raw strings hold a real backslash, so
    // the second row turns one backslash into two. In the third, three UTF-8 bytes become two in
    // the ANSI code page.
    const struct {
        const char* text;
        const char* shown;
    } rows[] = {
        {R"({"state":2})", R"({"state":2}\r\n)"},
        {"a\\b", R"(a\\b\r\n)"},
        {"\xe6\x9d\xa5", R"(\xc0\xb4\r\n)"},  // CP936 bytes of the character
    };
    for (const auto& row : rows)
        EXPECT_EQ(CallTranscript::ShownBytes(QString::fromUtf8(row.text)).toStdString(), row.shown) << row.text;
}

TEST(CallTranscriptDiff, ShowsTheChangedLinesWithContext) {
    QStringList a{"1", "2", "3", "4", "5", "6", "7", "8", "9"};
    QStringList b = a;
    b[4] = "five";
    EXPECT_EQ(UnifiedDiff(a, b, "x").toStdString(),
              "--- x (golden)\n+++ x (this run)\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n");
}

}  // namespace
