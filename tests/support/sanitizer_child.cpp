// A program of the sanitizer builds that does one fault, named by its
// argument: "use-after-free", "leak", "overflow" (signed), "race" (two
// threads write one int), or "none".
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Out of the compiler's sight, so that it neither warns nor folds the fault.
[[gnu::noinline]] int* opaque(int* p) {
    asm volatile("" : "+r"(p));
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const char* fault = argc > 1 ? argv[1] : "none";
    if (std::strcmp(fault, "use-after-free") == 0) {
        int* p = new int[4]{1, 2, 3, 4};
        delete[] opaque(p);
        return opaque(p)[1];
    }
    if (std::strcmp(fault, "leak") == 0) {
        int* p = opaque(new int[16]);
        p[0] = argc;
        p = nullptr;
        return 0;
    }
    if (std::strcmp(fault, "overflow") == 0) {
        int big = INT_MAX;
        return *opaque(&big) + argc;
    }
    if (std::strcmp(fault, "race") == 0) {
        int shared = 0;
        int* p = opaque(&shared);
        std::thread other([p] { ++*p; });
        ++*p;
        other.join();
        return shared == 2 ? 0 : 1;
    }
    return std::strcmp(fault, "none") == 0 ? 0 : 2;
}
