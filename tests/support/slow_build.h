// How much slower a sanitizer build runs the service and the programs it
// starts: bounds of time stretch by this factor there.
#pragma once

namespace testbuild {

#if defined(VOSTREL_SANITIZE) || defined(VOSTREL_TSAN)
constexpr int kSlowBuild = 8;
#else
constexpr int kSlowBuild = 1;
#endif

}  // namespace testbuild
