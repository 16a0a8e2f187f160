// The sanitizer builds' check of the programs a test starts (the service,
// the launcher, the trace viewer, the SIP test peer). Linked into every test
// program of the AddressSanitizer and the ThreadSanitizer build: at start it
// sends the children's reports into Folder(), into files
// named after this test program's run (Tag()), and after each case, and
// after each suite for what its teardown ended, a report that appeared
// fails the case with the report's text.
#pragma once

#include <string>

namespace sanitizer_reports {

// <build>/tests/sanitizer-reports: each run of a program of the build
// writes into <program>.<pid>/ there.
std::string Folder();
// "<test program>.<pid>": the report files of this test program's children
// start with it.
std::string Tag();
// The text of the children's reports that appeared since the last call,
// each headed by its file's path; empty when none did.
std::string TakeNew();

}  // namespace sanitizer_reports
