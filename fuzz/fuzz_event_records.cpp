// Fuzz target of the two event records that come as bytes: the SIP
// library's record of message 3033 and the voice box's record of message
// 3024. Any bytes decode without a crash or a sanitizer report, the
// numbers are the record's own little-endian words, and the texts stay
// within their fields, without NULs and trimmed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "service/telephony/event_records.h"
#include "sip_library/pjsip_vr.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_event_records: %s\n", what);
        std::abort();
    }
}

std::int32_t Word(const plat::Record& r, std::size_t at) {
    if (r.size() < at + 4) return 0;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | r[at + static_cast<std::size_t>(i)];
    return static_cast<std::int32_t>(v);
}

bool Trimmed(const QString& s, bool anyWhiteSpace) {
    if (s.isEmpty()) return true;
    auto edge = [&](QChar c) { return anyWhiteSpace ? c.isSpace() : c == QLatin1Char(' '); };
    return !edge(s.front()) && !edge(s.back());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const plat::Record r(data, data + size);

    const SipEventFields sip = DecodeSipEvent(r);
    Check(sip.account == Word(r, 0) && sip.type == Word(r, 4) && sip.callId == Word(r, 8) && sip.code == Word(r, 12),
          "SIP event numbers are not the record's words");
    const std::size_t textRoom = size > 20 ? std::min<std::size_t>(size - 20, pjsip_vr::kMaxText) : 0;
    const std::int32_t len = Word(r, 16);
    Check(static_cast<std::size_t>(sip.text.size()) <= textRoom, "SIP event text longer than its field");
    Check(len > 0 || sip.text.isEmpty(), "SIP event text without a length");
    Check(!sip.text.contains(QChar(0)), "SIP event text holds a NUL");
    Check(Trimmed(sip.text, false), "SIP event text not trimmed");

    DeviceEventRecord box;
    box.data = QStringLiteral("untouched");
    const bool whole = DecodeDeviceEvent(r, box);
    Check(whole == (size >= DeviceEventRecord::kSize), "a box record taken or refused by the wrong size");
    if (!whole) {
        Check(box.data == QStringLiteral("untouched"), "a refused box record changed the fields");
        return 0;
    }
    Check(box.channel == static_cast<std::int16_t>(r[2] | r[3] << 8), "box channel is not the record's");
    Check(box.eventType == Word(r, 4) && box.result == Word(r, 12), "box numbers are not the record's words");
    Check(static_cast<std::size_t>(box.data.size()) <= DeviceEventRecord::kDataBytes, "box data longer than its field");
    Check(!box.data.contains(QChar(0)), "box data holds a NUL");
    Check(Trimmed(box.data, true), "box data not trimmed");
    return 0;
}
