// MunixTime: Unix-time stamps of local dates and times.
#pragma once

#include <cstdint>

#include "platform/core/winmsg.h"
#include "service/foundation/value.h"

namespace MunixTime {

// Whole seconds from 1970-01-01 00:00:00 to the date and time, both taken
// as they stand (no time-zone conversion), as a signed 32-bit number:
// counts from 2^31 up wrap to negative numbers (2038-01-19 03:14:08 gives
// -2147483648). Fractions of a second are dropped toward the earlier second.
std::int32_t ToUnixTime(const plat::LocalTime& t);
std::int32_t ToUnixTime(rt::Date d);

}  // namespace MunixTime
