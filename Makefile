# The two commands of the README: `make run` and `make test`. Each installs what is missing first.
JOBS ?= $(shell nproc)
RELEASE := build/release
ASAN := build/asan-app
TSAN := build/tsan

.PHONY: test format-check run bench deps configure-release configure-asan build-release build-asan sanitize tsan fuzz format clean

deps:
	@bash scripts/setup-deps

configure-release: deps
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -fvect-cost-model=dynamic" >/dev/null

# The sanitizer tree (AddressSanitizer and UBSan) of the whole program: the libraries, the application and
# the window code, with every test, window tests included. Every program in it reads its default sanitizer
# options (cmake/sanitizer_options.cpp): leaks but those of Qt's own caches and the graphics driver
# (cmake/lsan.supp) and any undefined behaviour fail the test that met them.
# Line tables (-g1) are all the sanitizers' reports need for file, line and inlined frames; full debug
# information costs a third more compile time and objects two and a half times the size to link.
SANITIZE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DQV_SANITIZE=ON
configure-asan: deps
	@cmake -S . -B $(ASAN) $(SANITIZE_FLAGS) -DQV_LIBRARIES_ONLY=OFF -DQV_BENCHMARKS=OFF >/dev/null

build-release: configure-release
	@cmake --build $(RELEASE) -j $(JOBS)

build-asan: configure-asan
	@cmake --build $(ASAN) -j $(JOBS)

# Test programs run at once: twice the cores, as the window tests spend most of their time waiting for the
# window's events (the suite that uses every control: two minutes, a tenth of it on a core).
TEST_JOBS ?= $(shell echo $$((2 * $(JOBS))))
RELEASE_TEST_LOG := $(RELEASE)/Testing/make-test.log
# The window test programs, built and run by `make test` in the sanitizer tree only (the release tree's
# `release_gate` leaves them out, QV_SANITIZER_TREE_TESTS in CMakeLists.txt); their suites carry their
# program's name as their label.
SANITIZER_TREE_TESTS := ^(app_tests|ui_tests)$$

# The release tree builds everything but the window test programs and runs its tests while the sanitizer
# tree builds, which uses the cores they leave while they wait; their output follows the build's. Then the
# sanitizer tree runs every test. Either tree's failure fails the command, after both have run.
test: format-check configure-release configure-asan
	@cmake --build $(RELEASE) -j $(JOBS) --target release_gate
	@mkdir -p $(RELEASE)/Testing
	@(cd $(RELEASE) && ctest --output-on-failure -j $(TEST_JOBS) -LE '$(SANITIZER_TREE_TESTS)') \
	  >$(RELEASE_TEST_LOG) 2>&1 & tests=$$!; \
	cmake --build $(ASAN) -j $(JOBS); built=$$?; \
	wait $$tests; passed=$$?; \
	echo "== tests of $(RELEASE)"; cat $(RELEASE_TEST_LOG); \
	test $$built -eq 0 || exit $$built; \
	echo "== tests of $(ASAN)"; \
	(cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(TEST_JOBS)) || exit; \
	exit $$passed

# The sanitizer tree alone: builds it and runs every test there.
sanitize: build-asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(TEST_JOBS)

# Builds and runs the libraries' and the application logic's tests under ThreadSanitizer (not part of
# `make test`). The tree links a oneTBB built with ThreadSanitizer from Debian's source package of the
# installed version (scripts/tsan-tbb, once, into build/tsan-tbb), so that the pool's hand-overs between
# threads are seen; any race fails the test that met it.
tsan: deps
	@JOBS=$(JOBS) bash scripts/tsan-tbb $(TSAN)-tbb
	@cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DQV_TSAN=ON \
	  -DQV_LIBRARIES_ONLY=ON -DTBB_DIR=$(CURDIR)/$(TSAN)-tbb/install/lib/cmake/TBB >/dev/null
	@cmake --build $(TSAN) -j $(JOBS)
	cd $(TSAN) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS)

# Builds the benchmark programs in the release tree (`make test` only checks that their sources compile) and
# runs those whose names match BENCH (all by default), two cores each, as the measurements are taken.
BENCH ?= .
BENCH_CPUS ?= 0,1
bench: configure-release
	@cmake --build $(RELEASE) -j $(JOBS) --target benchmarks
	@for b in $$(find $(RELEASE)/bench -maxdepth 1 -type f -executable -name 'bench_*' | sort | grep -E -- '$(BENCH)'); do \
	  echo "== $$(basename $$b)"; taskset -c $(BENCH_CPUS) $$b || exit 1; \
	done

run: build-release
	@if [ -x $(RELEASE)/app/quellvista ]; then \
	  if [ -z "$$DISPLAY$$WAYLAND_DISPLAY" ]; then xvfb-run -a $(RELEASE)/app/quellvista $(FILE); \
	  else $(RELEASE)/app/quellvista $(FILE); fi; \
	else echo "The quellvista program is not part of this build yet; 'make test' builds and tests the libraries."; fi

# Builds every fuzz target with clang and runs each for FUZZ_SECONDS (not part of `make test`). Corpora,
# logs and findings (crash-*, timeout-*, oom-* inputs) stay under build/fuzz; inputs up to FUZZ_MAX_LEN
# bytes reach the decoders' budgets, and one input slower than FUZZ_TIMEOUT seconds is a finding too.
# A target with a seed script (<component>/fuzz/seeds/<target>.py) starts from the seeds it writes. Leaks
# inside the system's libraries that ij-io/fuzz/lsan.supp lists are not findings.
# Every target runs; the command fails when any of them found something.
FUZZ_SECONDS ?= 60
FUZZ_MAX_LEN ?= 1048576
FUZZ_TIMEOUT ?= 10
FUZZ_JOBS ?= 4
fuzz: deps
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_LIBRARIES_ONLY=ON -DQV_FUZZ=ON >/dev/null
	@cmake --build build/fuzz -j $(FUZZ_JOBS)
	@failed=""; \
	for f in $$(find build/fuzz -maxdepth 3 -type f -executable -name 'fuzz_*' | sort); do \
	  name=$$(basename $$f); out=build/fuzz/runs/$$name; mkdir -p $$out/corpus $$out/findings; \
	  seeds=$$(ls */fuzz/seeds/$$name.py 2>/dev/null | head -1); \
	  if [ -n "$$seeds" ] && [ -z "$$(ls -A $$out/corpus)" ]; then /usr/bin/python3 $$seeds $$out/corpus >/dev/null; fi; \
	  echo "== $$name"; \
	  if LSAN_OPTIONS=suppressions=$(CURDIR)/ij-io/fuzz/lsan.supp $$f -max_total_time=$(FUZZ_SECONDS) -max_len=$(FUZZ_MAX_LEN) -timeout=$(FUZZ_TIMEOUT) \
	       -print_final_stats=1 -artifact_prefix=$$out/findings/ $$out/corpus >$$out/log 2>&1; then \
	    tail -3 $$out/log; \
	  else \
	    tail -20 $$out/log; echo "$$name: FAILED, findings in $$out/findings, log in $$out/log"; \
	    failed="$$failed $$name"; \
	  fi; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz targets with findings:$$failed"; exit 1; fi

# Fails, naming them, when tracked C++ sources are not as `make format` leaves them; `make test` runs it first.
format-check: deps
	@off=$$(git ls-files '*.cpp' '*.hpp' | xargs $(CLANG_FORMAT) --dry-run 2>&1 | \
	  grep -oE '^[^ :]+\.(cpp|hpp):[0-9]+:[0-9]+: (warning|error)' | cut -d: -f1 | sort -u); \
	if [ -n "$$off" ]; then echo "not formatted as 'make format' leaves them:"; echo "$$off"; exit 1; fi

# Applies .clang-format to every tracked C++ source. One formatter version for everyone (setup-deps installs
# it), as another version formats some constructs differently.
CLANG_FORMAT := clang-format-16
format: deps
	@git ls-files '*.cpp' '*.hpp' | xargs $(CLANG_FORMAT) -i

clean:
	rm -rf build
