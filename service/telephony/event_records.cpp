/*
 * Both record decoders read fixed offsets of a byte record through RecordInt32, which checks the
 * length for each number, and pass their text through the ANSI decoder and StripNulls.
 */
#include "service/telephony/event_records.h"

#include <QByteArray>
#include <algorithm>

#include "platform/core/codec.h"
#include "service/foundation/mfile.h"
#include "sip_library/pjsip_vr.h"

std::int32_t RecordInt32(const plat::Record& r, std::size_t offset) {
    // A number at offset 16 needs 20 bytes. Bytes 2C 01 00 00 give 300 on a machine of either byte
    // order.
    if (r.size() < offset + 4) return 0;
    const std::uint32_t v = std::uint32_t(r[offset]) | std::uint32_t(r[offset + 1]) << 8 |
                            std::uint32_t(r[offset + 2]) << 16 | std::uint32_t(r[offset + 3]) << 24;
    return static_cast<std::int32_t>(v);
}

SipEventFields DecodeSipEvent(const plat::Record& r) {
    SipEventFields e;
    e.account = RecordInt32(r, 0);
    e.type = RecordInt32(r, 4);
    e.callId = RecordInt32(r, 8);
    e.code = RecordInt32(r, 12);
    const std::int32_t avail = r.size() > 20 ? std::int32_t(std::min<std::size_t>(r.size() - 20, pjsip_vr::kMaxText)) : 0;
    // A 30-byte record that claims 500 text bytes yields 10, and a negative claim yields 0.
    const std::int32_t len = std::clamp(RecordInt32(r, 16), 0, avail);
    if (len > 0) {
        const QByteArray bytes(reinterpret_cast<const char*>(r.data() + 20), len);
        e.text = MFile::StripNulls(plat::FromAnsi(bytes).left(len));
    }
    return e;
}

bool DecodeDeviceEvent(const plat::Record& b, DeviceEventRecord& out) {
    // This one check covers every read below, the furthest ending at byte 620.
    if (b.size() < DeviceEventRecord::kSize) return false;
    out.channel = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2]) | static_cast<std::uint16_t>(b[3]) << 8);
    out.eventType = RecordInt32(b, 4);
    out.result = RecordInt32(b, 12);
    const QByteArray raw(reinterpret_cast<const char*>(b.data()) + 20, DeviceEventRecord::kDataBytes);
    out.data = MFile::StripNulls(plat::FromAnsi(raw)).trimmed();
    return true;
}
