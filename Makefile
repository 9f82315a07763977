# Thin wrapper over CMake. `make run` serves a demo database; `make test`
# builds and runs every test. Both install missing Debian packages first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
WIN_BUILD  ?= build-windows
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=
PREFIX     ?= /usr/local

.PHONY: all deps build install test test-quick asan-build asan-test windows windows-test run bench fuzz \
        format clean

all: build

deps:
	@scripts/setup.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The programs, man pages, example configuration and service unit under
# $(PREFIX); DESTDIR (from the environment or the command line) stages them.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Skips the slow end-to-end tests (CTest label "slow").
test-quick: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE slow

asan-build: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_WERROR=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

asan-test: asan-build
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# vorngate.exe for Windows, cross-built with MinGW-w64 into $(WIN_BUILD)/.
windows:
	@scripts/setup.sh g++-mingw-w64-x86-64-win32
	@cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DVORN_GATEWAY_ONLY=ON -DVORN_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(WIN_BUILD) -j $(JOBS)

# Runs vorngate.exe under Wine (64-bit only) against the real server, directly
# and through lighttpd, beside the POSIX vorngate. Where Wine cannot be
# installed the test reports itself skipped.
windows-test: windows build
	@scripts/setup.sh wine64 wine || echo "windows-test: Wine could not be installed; the Wine test will be skipped" >&2
	cd $(BUILD) && VORNGATE_EXE=$(abspath $(WIN_BUILD))/vorngate.exe \
	  ctest --output-on-failure -R '^VorngateWine\.'

run: build
	@scripts/run-demo.sh $(BUILD)

# Benchmarks: bench/run.sh prints the table and writes bench/results/.
bench: build
	@bench/run.sh $(BUILD)

# Fuzz targets (clang, libFuzzer): fuzz/run.sh builds them and runs each briefly.
fuzz: deps
	@fuzz/run.sh

format:
	@find server platform client gateway host tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(WIN_BUILD)
