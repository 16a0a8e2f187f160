#include "tests/support/sanitizer_reports.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

namespace sanitizer_reports {

namespace {

namespace fs = std::filesystem;

// The bytes of each report file already taken.
std::map<fs::path, std::uintmax_t>& taken() {
    static std::map<fs::path, std::uintmax_t> sizes;
    return sizes;
}

bool isOurs(const fs::path& file) { return file.filename().string().rfind(Tag() + ".", 0) == 0; }

// Appends the part of `file` past what was taken to `out`.
void takeFrom(const fs::path& file, std::string* out) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    std::uintmax_t& done = taken()[file];
    if (ec || size <= done) return;
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(done));
    std::string text(static_cast<std::size_t>(size - done), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    done += text.size();
    constexpr std::size_t kShown = 32 * 1024;
    if (text.size() > kShown) text = text.substr(0, kShown) + "\n... (the rest is in the file)\n";
    *out += "---- " + file.string() + "\n" + text;
}

// Adds a log_path for the children to one sanitizer's options (the last
// log_path given is the one a program takes).
void addLogPath(const char* variable) {
    std::string options;
    if (const char* old = std::getenv(variable)) options = std::string(old) + ":";
    options += "log_path=" + Folder() + "/" + Tag();
    setenv(variable, options.c_str(), 1);
}

class ReportCheck : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override { failOnNewReports(); }
    void OnTestSuiteEnd(const testing::TestSuite&) override { failOnNewReports(); }
    static void failOnNewReports() {
        const std::string text = TakeNew();
        if (!text.empty()) ADD_FAILURE() << "a program this case started wrote a sanitizer report:\n" << text;
    }
};

// At the test program's start, before any case and before any thread.
[[maybe_unused]] const bool installed = [] {
    std::error_code ec;
    fs::create_directories(Folder(), ec);
#ifdef VOSTREL_TSAN
    addLogPath("TSAN_OPTIONS");
#else
    addLogPath("ASAN_OPTIONS");
    addLogPath("UBSAN_OPTIONS");
#endif
    TakeNew();  // files of an earlier run that had this pid are not this run's
    testing::UnitTest::GetInstance()->listeners().Append(new ReportCheck);
    return true;
}();

}  // namespace

std::string Folder() { return VOSTREL_SANITIZER_REPORTS; }

std::string Tag() { return std::string(program_invocation_short_name) + "." + std::to_string(getpid()); }

std::string TakeNew() {
    std::string out;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(Folder(), ec)) {
        if (e.is_directory(ec)) {
            for (const fs::directory_entry& f : fs::directory_iterator(e.path(), ec))
                if (isOurs(f.path())) takeFrom(f.path(), &out);
        } else if (isOurs(e.path())) {
            takeFrom(e.path(), &out);  // a program without the report-path hook
        }
    }
    return out;
}

}  // namespace sanitizer_reports
