// The address sanitizer's settings of every fuzz target, built into it, so
// that a target runs with them however it is started (run-fuzz, a crash
// file run again by hand). A target runs thousands of inputs a second, each
// making and freeing thousands of small blocks: with the default quarantine
// of 256 MiB every block comes from memory not touched yet, and most of the
// time goes to page faults and filling it; a quarantine of 16 MiB still
// holds the blocks freed by the last several inputs, and every use after
// free within an input is caught. The allocation stacks kept for reports
// are cut at 8 frames, so that deep recursion does not make each one new.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16:malloc_context_size=8"; }
