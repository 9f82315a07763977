# Thin wrapper over CMake. `make run` serves a demo database; `make test`
# builds and runs every test. Both install missing Debian packages first
# (scripts/setup.sh); `make build` and the other build targets never do.
BUILD      ?= build
ASAN_BUILD ?= build-asan
POLL_BUILD ?= build-poll
WIN_BUILD  ?= build-windows
# make install's own build: the programs alone, without GoogleTest.
INSTALL_BUILD ?= build-install
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=
# The port `make run` serves the demo on.
PORT       ?= 3002
# Where `make install` puts the files; DESTDIR stages them below a folder.
PREFIX     ?= /usr/local

# CMake's own makefiles run as sub-makes; their directory lines are noise.
MAKEFLAGS += --no-print-directory

# The programs `make run` serves with (scripts/run-demo.sh).
RUN_TARGETS = vornhold vornhold-acl vornsh vorngate

configure = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

# Configure and build everything; the targets that install packages run deps
# first, as a prerequisite, so the two never overlap under make -j.
define build_all
	@$(configure)
	@cmake --build $(BUILD) -j $(JOBS)
endef

define asan_build_all
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_WERROR=ON \
	  $(CMAKE_ARGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
endef

.PHONY: all deps build install test test-quick test-poll asan-build asan-test windows windows-test run bench \
        replication-test bench-replication litestream fuzz format clean sqlalchemy-suite

all: build

deps:
	@scripts/setup.sh

build:
	$(build_all)

# The programs, man pages, example configuration and service unit under
# $(PREFIX); DESTDIR (from the environment or the command line) stages them.
# Built in a folder of its own without the tests, fuzz replays and benchmarks,
# so installing needs neither GoogleTest nor their build time.
install:
	@cmake -S . -B $(INSTALL_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BUILD_TESTS=OFF \
	  $(CMAKE_ARGS) >/dev/null
	@cmake --build $(INSTALL_BUILD) -j $(JOBS)
	cmake --install $(INSTALL_BUILD) --prefix $(PREFIX)

test: deps
	$(build_all)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Skips the slow end-to-end tests (CTest label "slow").
test-quick: deps
	$(build_all)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE slow

asan-build:
	$(asan_build_all)

# The whole suite with the server over its poll() backend, the one other
# systems build, in $(POLL_BUILD); Linux builds use epoll by default.
test-poll: deps
	@cmake -S . -B $(POLL_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_POLLER=poll $(CMAKE_ARGS) >/dev/null
	@cmake --build $(POLL_BUILD) -j $(JOBS)
	cd $(POLL_BUILD) && ctest --output-on-failure -j $(JOBS)

asan-test: deps
	$(asan_build_all)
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
windows-test: windows deps
	$(build_all)
	@scripts/setup.sh wine64 wine || echo "windows-test: Wine could not be installed; the Wine test will be skipped" >&2
	cd $(BUILD) && VORNGATE_EXE=$(abspath $(WIN_BUILD))/vorngate.exe \
	  ctest --output-on-failure -R '^VorngateWine\.'

# Litestream 0.3.13, checked against its pinned sums, in $(BUILD)/tools: only
# the replication test and the replication benchmark rows run it.
LITESTREAM = $(BUILD)/tools/litestream
litestream:
	@scripts/setup-litestream.sh $(BUILD)/tools >/dev/null

# Two hosts (network namespaces joined by a veth pair, so as root): vornhold
# under Litestream on one, Debian's sshd holding the replica on the other;
# the primary killed mid-write, restored on the second (tests/replication).
replication-test: deps
	@scripts/setup.sh openssh-server openssh-client iproute2 lz4 python3-pytest
	$(build_all)
	@scripts/setup-litestream.sh $(BUILD)/tools >/dev/null
	VORN_BUILD=$(abspath $(BUILD)) VORN_LITESTREAM=$(abspath $(LITESTREAM)) \
	  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/replication

# Builds only what the demo runs, then serves it in the foreground on $(PORT).
run: deps
	@$(configure)
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	@scripts/run-demo.sh $(BUILD) $(PORT)

# Benchmarks: bench/run.sh prints the table and writes bench/results/;
# bench/replication.sh adds the rows with Litestream following the file.
bench: deps
	$(build_all)
	@bench/run.sh $(BUILD)
	@bench/replication.sh $(BUILD)

bench-replication: deps
	$(build_all)
	@bench/replication.sh $(BUILD)

# SQLAlchemy's dialect compliance suite on the vornhold dialect against the
# real server, beside the same suite on SQLAlchemy's pysqlite (CTest runs it too).
sqlalchemy-suite: deps
	@$(configure)
	@cmake --build $(BUILD) -j $(JOBS) --target vornhold vornhold-acl
	@python/compliance/run.sh $(BUILD)

# Fuzz targets (clang, libFuzzer): fuzz/run.sh builds them and runs each briefly.
fuzz: deps
	@fuzz/run.sh

format:
	@find common server platform client gateway shell host tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(POLL_BUILD) $(WIN_BUILD) $(INSTALL_BUILD)
