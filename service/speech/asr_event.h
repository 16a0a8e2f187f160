// The record of the cloud library's result message 3053, as it arrives.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

namespace modAliyunASR {

constexpr std::size_t kAsrEventRecordBytes = 2328;

// An AsrEventRecord read: the event type (0 result changed, 1 result,
// 2 error, 3 closed), the first "text length" characters of the ANSI text
// and the first "id length" characters of the id, both without NULs. A
// record shorter than 2328 bytes reads as if zero-filled; lengths outside
// their fields are cut to them.
struct AsrEvent {
    std::int32_t type = 0;
    QString text;
    QString id;
};
AsrEvent DecodeAsrEvent(const std::vector<std::uint8_t>& record);

}  // namespace modAliyunASR
