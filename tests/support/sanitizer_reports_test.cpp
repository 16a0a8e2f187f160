// The report check of the sanitizer builds, end to end: a test program
// (sanitizer_probe) starts a program that does one fault, and the check it
// links fails that case with the report, written where the reports go.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include "tests/support/sanitizer_reports.h"

namespace {

struct Fault {
    const char* name;
    const char* reportText;  // nullptr: no report, the case passes
};

// gtest finds this by argument-dependent lookup and prints a case's parameter as its name;
// otherwise it would print the struct's bytes, which are only pointers.
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class SanitizerReports : public ::testing::TestWithParam<Fault> {};

TEST_P(SanitizerReports, AReportOfAStartedProgramFailsTheCaseWithItsText) {
    const Fault& f = GetParam();
    QProcess probe;
    // setProcessEnvironment replaces the whole environment, so the probe gets a copy of this
    // program's own with the one variable added.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VOSTREL_SANITIZER_FAULT", f.name);
    probe.setProcessEnvironment(env);
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(VOSTREL_TEST_DIR "/sanitizer_probe", {});
    ASSERT_TRUE(probe.waitForFinished(60000)) << "the probe did not end";
    const std::string out = probe.readAll().toStdString();
    ASSERT_EQ(probe.exitStatus(), QProcess::NormalExit) << out;
    // The probe prints this line only after waitpid gave the child back, so a child that could not
    // be started is not taken for one that wrote no report.
    ASSERT_NE(out.find("fault program"), std::string::npos) << "the fault program did not run:\n" << out;
    const std::string headline = "a program this case started wrote a sanitizer report:";
    if (!f.reportText) {
        EXPECT_EQ(probe.exitCode(), 0) << out;
        EXPECT_EQ(out.find(headline), std::string::npos) << out;
        EXPECT_NE(out.find("[       OK ] Probe.StartsTheFaultProgram"), std::string::npos) << out;
        return;
    }
    EXPECT_NE(probe.exitCode(), 0) << out;
    EXPECT_NE(out.find("[  FAILED  ] Probe.StartsTheFaultProgram"), std::string::npos) << out;
    // The searches below start at the headline, so the file's path and the report's text count
    // only when they follow the check's own failure message.
    const std::size_t at = out.find(headline);
    ASSERT_NE(at, std::string::npos) << out;
    // The report's file: <reports>/sanitizer_child.<pid>/sanitizer_probe.<pid>.<pid>.
    const std::string folder = "---- " + sanitizer_reports::Folder() + "/sanitizer_child.";
    EXPECT_NE(out.find(folder, at), std::string::npos) << out;
    EXPECT_NE(out.find("/sanitizer_probe.", at), std::string::npos) << out;
    EXPECT_NE(out.find(f.reportText, at), std::string::npos) << out;
}

// The faults the build's sanitizers find.
#ifdef VOSTREL_TSAN
const Fault kFaults[] = {{"race", "WARNING: ThreadSanitizer: data race"}, {"none", nullptr}};
#else
// The probe prints the child's exit status but does not check it, so a fault fails the case
// through its report and not through the way the child ended.
const Fault kFaults[] = {{"use-after-free", "ERROR: AddressSanitizer: heap-use-after-free"},
                         {"leak", "ERROR: LeakSanitizer: detected memory leaks"},
                         {"overflow", "runtime error: signed integer overflow"},
                         {"none", nullptr}};
#endif

INSTANTIATE_TEST_SUITE_P(Faults, SanitizerReports, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& i) {
                             std::string n;
                             // gtest takes only letters, digits and underscores in a parameter's
                             // name, so "use-after-free" becomes "useafterfree".
                             for (const char* c = i.param.name; *c; ++c)
                                 if (*c != '-') n += *c;
                             return n;
                         });

}  // namespace
