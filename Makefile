# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
COVERAGE_BUILD ?= build-coverage
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=
# Compiler-cache hits do not depend on where the checkout lies.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

# The sanitizer builds: Debug, no benchmarks.
SAN_CMAKE = -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOSTREL_WERROR=ON -DVOSTREL_BENCH=OFF $(CMAKE_FLAGS)

.PHONY: all deps test-deps configure build run test test-normal test-asan test-tsan fuzz coverage bench update-golden clean

all: build

# What building and running need; the tests and benchmarks add their peers and tools.
deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps test

$(BUILD)/build.ninja: CMakeLists.txt | deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSTREL_WERROR=ON $(CMAKE_FLAGS) >/dev/null

configure: deps $(BUILD)/build.ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-service $(BUILD)

# Each run lists the cases it skipped and fails on one not on tests/skips-allowed.txt.
test: test-normal test-asan test-tsan fuzz

test-normal: test-deps build
	@scripts/run-tests $(BUILD) $(JOBS)

# AddressSanitizer and UBSan over every label.
# intercept_tls_get_addr=0: ASan guesses the bounds of a dlopen'd library's
# TLS block from the 16 bytes before it when the block starts 16 bytes past a
# page; under ASan's own allocator those bytes are a chunk header, and the
# leak check at the end then scans a bogus range and dies ("Tracer caught
# signal 11"). libasound, loaded with the SIP library, is the one such block
# (its error handler, no heap pointer): about one end in a hundred failed so.
test-asan: test-deps
	@cmake -S . -B $(ASAN_BUILD) $(SAN_CMAKE) -DVOSTREL_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@rm -rf $(ASAN_BUILD)/tests/sanitizer-reports
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1 \
		LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
		scripts/run-tests $(ASAN_BUILD) $(JOBS)

# ThreadSanitizer over the tests of the threaded code (tests/CMakeLists.txt), only those
# built, and over the programs they start.
test-tsan: test-deps
	@cmake -S . -B $(TSAN_BUILD) $(SAN_CMAKE) -DVOSTREL_TSAN=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target tsan_tests
	@rm -rf $(TSAN_BUILD)/tests/sanitizer-reports
	@TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
		scripts/run-tests $(TSAN_BUILD) $(JOBS)

fuzz: test-deps
	@scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Rewrites the golden call transcripts from what the code does now. The cases
# fail while they write; read every changed file against what its flow must
# do before committing it, then `make test` compares again.
update-golden: test-deps build
	@VOSTREL_UPDATE_GOLDEN=1 $(BUILD)/tests/call_transcript_test --gtest_filter='Golden/*' >/dev/null || true
	@git status --short -- tests/telephony/golden

# Not part of `make test`: gcc's --coverage build runs the normal suite, then
# the line and branch coverage of the system's own code per folder and file
# (an HTML report in $(COVERAGE_BUILD)/coverage/).
coverage: test-deps
	@scripts/run-coverage $(COVERAGE_BUILD) $(JOBS)

bench: test-deps build
	@scripts/run-bench $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(COVERAGE_BUILD)
