# Thin wrapper: `make run ARGS="..."` builds and runs the program, `make test` builds and runs the
# tests, `make check-windows` cross-compiles for Windows and runs the smoke test under wine.
JOBS ?= $(shell nproc)
# `make fuzz`: every harness (or those in FUZZ_ONLY) for FUZZ_SECONDS each, FUZZ_JOBS at a time.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)
FUZZ_ONLY ?=
.PHONY: run test test-two-workers tsan deps build bench fuzz clean check-windows

deps:
	@scripts/setup-deps

build: deps
	@mkdir -p build
	@test -x build/release/rookhollow || echo "Building rookhollow: the first build takes a few minutes; later runs rebuild only what changed." >&2
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRH_TESTS=OFF >build/release-configure.log || (cat build/release-configure.log; false)
	@{ cmake --build build/release --target rookhollow -j $(JOBS); echo $$? >build/release-build.rc; } 2>&1 | tee build/release-build.log | \
	  awk '/^\[[0-9]+\/[0-9]+\]/ { printf "\r  building %s", $$1 > "/dev/stderr"; fflush("/dev/stderr"); shown = 1 } END { if (shown) printf "\n" > "/dev/stderr" }'
	@[ "$$(cat build/release-build.rc)" = 0 ] || (cat build/release-build.log; false)

run: build
	@./build/release/rookhollow $(ARGS)

test: deps
	@mkdir -p build
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRH_SANITIZE=ON -DRH_TESTS=ON >build/test-configure.log || (cat build/test-configure.log; false)
	@cmake --build build/test -j $(JOBS) >build/test-build.log || (cat build/test-build.log; false)
	@cd build/test && ctest --output-on-failure -j $(JOBS)

check-windows:
	@scripts/setup-deps --windows
	@mkdir -p build
	@cmake -S cmake/windows-check -B build/windows -G Ninja \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
	  $$(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) \
	  >build/windows-configure.log || (cat build/windows-configure.log; false)
	@cmake --build build/windows -j $(JOBS) >build/windows-build.log || (cat build/windows-build.log; false)
	@cat build/windows/summary.txt
	@scripts/windows-smoke

# After `make test`: the scan and guard tests again with the scan's pool forced to two workers,
# the path of a two-CPU machine, whatever this one has.
test-two-workers:
	@cd build/test && ROOKHOLLOW_SCAN_WORKERS=2 ctest --output-on-failure -j $(JOBS) -L '^(scan|guard)$$'
	@cd build/test && ROOKHOLLOW_SCAN_WORKERS=2 ctest --output-on-failure -j $(JOBS) -L '^cli$$' -R '^(ScanCommand|CheckStaged|Guard)'

# The scan, guard and watcher tests under ThreadSanitizer, in a build folder of their own.
TSAN_TESTS := test_scan test_guard test_realtime
tsan: deps
	@mkdir -p build
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRH_TSAN=ON -DRH_TESTS=ON $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache) >build/tsan-configure.log || (cat build/tsan-configure.log; false)
	@cmake --build build/tsan -j $(JOBS) --target $(TSAN_TESTS) >build/tsan-build.log || (cat build/tsan-build.log; false)
	@cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) -L '^(scan|guard|realtime)$$'

bench: build
	@bench/run

fuzz:
	@scripts/setup-deps --fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) JOBS=$(JOBS) scripts/fuzz $(FUZZ_ONLY)

clean:
	rm -rf build
