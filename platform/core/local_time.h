// Civil date and time arithmetic for the loop's local clock (no time zones).
#pragma once

#include <cstdint>

#include "platform/core/winmsg.h"

namespace plat {

// Milliseconds since 1970-01-01 00:00:00 of the same civil clock.
std::int64_t ToEpochMs(const LocalTime& t);
LocalTime FromEpochMs(std::int64_t ms);
// The machine's local time now.
LocalTime SystemLocalTime();

}  // namespace plat
