// Linked into the programs of the sanitizer builds only. At start this
// takes the last log_path of UBSAN_OPTIONS (else ASAN_OPTIONS, else
// TSAN_OPTIONS), <folder>/<name>, and points the runtimes at
// <folder>/<program>.<pid>/<name> (they add ".<pid>"), so every report of
// one run of a program lies in a folder of its own. g++ links ASan and
// UBSan as two runtimes, each with its own report file, and UBSan's ignores
// log_path: its reports would go to stderr, where a test that started the
// program never looks, so UBSan's runtime is pointed there too.
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The value of the last "log_path=" in a sanitizer option string (options
// are separated by spaces, commas or colons).
std::string lastLogPath(const char* options) {
    std::string found;
    if (!options) return found;
    const std::string s(options);
    for (std::size_t at = 0; (at = s.find("log_path=", at)) != std::string::npos; at += 9) {
        if (at > 0 && std::strchr(" ,:\t\n", s[at - 1]) == nullptr) continue;
        const std::size_t begin = at + 9;
        const std::size_t end = s.find_first_of(" ,:\t\n", begin);
        found = s.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    return found;
}

using SetReportPath = void (*)(const char*);

// Sets the report path of every loaded UBSan runtime (its own copy of the
// common sanitizer code, which the linked call below does not reach).
void setUbsanReportPath(const char* path) {
    struct Found {
        std::string files[4];
        int count = 0;
    } found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* f = static_cast<Found*>(data);
            const char* name = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
            if (name && std::strncmp(name + 1, "libubsan.so", 11) == 0 && f->count < 4)
                f->files[f->count++] = info->dlpi_name;
            return 0;
        },
        &found);
    for (int i = 0; i < found.count; ++i) {
        void* lib = dlopen(found.files[i].c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!lib) continue;
        if (auto set = reinterpret_cast<SetReportPath>(dlsym(lib, "__sanitizer_set_report_path"))) set(path);
        dlclose(lib);
    }
}

__attribute__((constructor)) void sendReportsToTheLogPath() {
    std::string logPath = lastLogPath(std::getenv("UBSAN_OPTIONS"));
    if (logPath.empty()) logPath = lastLogPath(std::getenv("ASAN_OPTIONS"));
    if (logPath.empty()) logPath = lastLogPath(std::getenv("TSAN_OPTIONS"));
    const std::size_t slash = logPath.rfind('/');
    if (slash == std::string::npos || slash + 1 == logPath.size()) return;
    std::string path = logPath;
    const std::string own = logPath.substr(0, slash) + "/" + program_invocation_short_name + "." +
                            std::to_string(static_cast<long>(getpid()));
    if (mkdir(own.c_str(), 0700) == 0 || errno == EEXIST) path = own + logPath.substr(slash);
    __sanitizer_set_report_path(path.c_str());
    setUbsanReportPath(path.c_str());
}

}  // namespace
