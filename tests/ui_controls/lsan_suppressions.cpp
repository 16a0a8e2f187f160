// Fontconfig keeps its font cache for the process' life; the leak checker
// is told so. Nothing else is suppressed.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
