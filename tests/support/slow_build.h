// How much slower a sanitizer build runs the service and the programs it
// starts: bounds of time stretch by this factor there (and by a smaller one
// in the unoptimised coverage build, whose counters cost far less).
#pragma once

namespace testbuild {

#if defined(VOSTREL_SANITIZE) || defined(VOSTREL_TSAN)
constexpr int kSlowBuild = 8;
#elif defined(VOSTREL_COVERAGE)
constexpr int kSlowBuild = 3;
#else
constexpr int kSlowBuild = 1;
#endif

}  // namespace testbuild
