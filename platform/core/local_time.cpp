/*
 * Converts between civil dates and a millisecond count by pure arithmetic, and reads the machine's
 * clock. Both directions count years from March and group them into 400-year eras of 146097 days,
 * so they must keep the same constants to stay inverses.
 */
#include "platform/core/local_time.h"

#include <ctime>
#include <sys/time.h>

namespace plat {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // With March first, the leap day ends the year and shifts no other month.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 moves day 0 to 1970-01-01: that date gives era 4, doe 135080, and 584388 + 135080 -
    // 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

}  // namespace

std::int64_t ToEpochMs(const LocalTime& t) {
    std::int64_t days = daysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
    return ((days * 24 + t.hour) * 60 + t.minute) * 60000 + t.second * 1000 + t.millisecond;
}

LocalTime FromEpochMs(std::int64_t ms) {
    // Rounds down, so the rest is never negative: -1 ms gives day -1 and rest 86399999, which is
    // 23:59:59.999.
    std::int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
    std::int64_t rest = ms - days * 86400000;
    LocalTime t;
    civilFromDays(days, t.year, t.month, t.day);
    t.hour = static_cast<int>(rest / 3600000);
    t.minute = static_cast<int>(rest / 60000 % 60);
    t.second = static_cast<int>(rest / 1000 % 60);
    t.millisecond = static_cast<int>(rest % 1000);
    return t;
}

LocalTime SystemLocalTime() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Every log line asks: the broken-down time is made once a second.
    thread_local time_t lastSecs = -1;
    thread_local std::tm tm{};
    // Only the milliseconds are fresh on each call; each thread keeps its own broken-down time.
    if (tv.tv_sec != lastSecs) {
        time_t secs = tv.tv_sec;
        localtime_r(&secs, &tm);
        lastSecs = secs;
    }
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<int>(tv.tv_usec / 1000)};
}

}  // namespace plat
