#include "service/foundation/unix_time.h"

#include "platform/core/local_time.h"

namespace MunixTime {

std::int32_t ToUnixTime(const plat::LocalTime& t) {
    plat::LocalTime whole = t;
    whole.millisecond = 0;
    const std::int64_t seconds = plat::ToEpochMs(whole) / 1000;
    // The count is kept in 32 bits: 2^31 to 2^32 - 1 read as negative, and
    // so does every other count outside the range, modulo 2^32.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds)));
}

std::int32_t ToUnixTime(rt::Date d) { return ToUnixTime(d.ToLocalTime()); }

}  // namespace MunixTime
