# Thin wrapper: `make run ARGS="..."` builds and runs the program, `make test` builds and runs the tests.
JOBS ?= $(shell nproc)
.PHONY: run test deps build bench clean

deps:
	@scripts/setup-deps

build: deps
	@mkdir -p build
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRH_TESTS=OFF >build/release-configure.log || (cat build/release-configure.log; false)
	@cmake --build build/release --target rookhollow -j $(JOBS) >build/release-build.log || (cat build/release-build.log; false)

run: build
	@./build/release/rookhollow $(ARGS)

test: deps
	@mkdir -p build
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRH_SANITIZE=ON -DRH_TESTS=ON >build/test-configure.log || (cat build/test-configure.log; false)
	@cmake --build build/test -j $(JOBS) >build/test-build.log || (cat build/test-build.log; false)
	@cd build/test && ctest --output-on-failure -j $(JOBS)

bench: build
	@bench/run

clean:
	rm -rf build
