// The event records that reach the main window as bytes: the SIP library's
// 1044-byte record of message 3033 and the voice box's 652-byte record of
// message 3024, decoded into their fields. Both come from outside the
// service, so any bytes decode without reading past what came.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>

#include "platform/core/winmsg.h"

// The little-endian 32-bit number at `offset`; 0 when the record ends
// before it.
std::int32_t RecordInt32(const plat::Record& bytes, std::size_t offset);

// The SIP library's event as cPjsip reads it.
struct SipEventFields {
    std::int32_t account = 0;
    std::int32_t type = 0;
    std::int32_t callId = 0;
    std::int32_t code = 0;
    QString text;  // ANSI decoded, at most the text field's length, NULs removed, trimmed of spaces
};

// Decodes the fields of a SIP event record. The record's length field is
// the library's word: the text never reaches past the text field or the
// bytes that came; a short record gives 0 for the numbers it lacks.
SipEventFields DecodeSipEvent(const plat::Record& bytes);

// The box's event record as the service keeps it.
struct DeviceEventRecord {
    static constexpr std::size_t kSize = 652;
    static constexpr std::size_t kDataBytes = 600;
    std::int16_t channel = 0;
    std::int32_t eventType = 0;
    std::int32_t result = 0;
    QString data;  // ANSI decoded, NULs removed, trimmed
};

// Decodes the box's event record into `out`; false (and `out` untouched)
// when the bytes are not a whole record.
bool DecodeDeviceEvent(const plat::Record& bytes, DeviceEventRecord& out);
