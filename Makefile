# The two entry points: `make run` and `make test`, and `make desktop` beside
# them. Each installs what it needs first.
JOBS    ?= $(shell nproc)
# Tests at once: one per core. On one or two cores they left the cores idle
# about half the time (waiting on tmux, the X server, their agents), and two
# per core took 6.5 min instead of 11 with the same results, so there it is two.
TEST_JOBS ?= $(if $(filter 1 2,$(JOBS)),$(shell echo $$(($(JOBS) * 2))),$(JOBS))
RELEASE := build/release
TESTING := build/test
# `make run` starts a share, as `kelm` does; ARGS="…" passes other arguments.
ARGS    ?=
# Each phase of `make test` notes its start here; scripts/ci-times reads it.
PHASES  := $(TESTING)/ci-phases

.PHONY: run test test-build test-load build desktop bench setup setup-run setup-desktop ci-times clean

# The desktop needs an X server: without one `make desktop` says so before
# installing or building anything. Make ends a failed recipe with a second
# line and status 2, so the refusal is made here, and question mode (which
# runs no recipe and answers 1 for a target not up to date) ends it.
ifneq ($(filter desktop,$(MAKECMDGOALS)),)
ifeq ($(DISPLAY),)
$(shell echo "make desktop: no display (DISPLAY is not set), and varlith-terminal opens a window" >&2)
MAKEFLAGS += --question
endif
endif

# kelm's build and runtime packages only: no browser, no desktop packages.
setup-run:
	scripts/setup run

# The above and the desktop's build and runtime packages: no browser, nothing
# only the tests use.
setup-desktop:
	scripts/setup desktop

# Everything the tests and the benchmarks need as well.
setup:
	scripts/setup test

# The desktop stays out of this build: it is not part of kelm, and leaving it
# out spares a first `make run` the desktop's packages.
build: setup-run
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_BUILD_TESTS=OFF -DKELM_BUILD_BENCH=OFF -DKELM_BUILD_DESKTOP=OFF >/dev/null
	ninja -C $(RELEASE) kelm

run: build
	$(RELEASE)/kelm/kelm $(ARGS)

# varlith-terminal and kelm in the release tree, then the program, with ARGS.
# The tree's kelm is first on its search path, so the desktop reaches the
# share `make run` started, or starts one with that kelm.
desktop: setup-desktop
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_BUILD_TESTS=OFF -DKELM_BUILD_BENCH=OFF -DKELM_BUILD_DESKTOP=ON >/dev/null
	ninja -C $(RELEASE) -j$(JOBS) kelm varlith-terminal
	PATH="$(abspath $(RELEASE))/kelm:$$PATH" $(RELEASE)/desktop/app/main/varlith-terminal $(ARGS)

# The benchmarks are left out: `make bench` builds them optimised, and in the
# sanitizer build they would only lengthen it.
test-build:
	@mkdir -p $(TESTING) && echo "setup $$(date +%s.%N)" > $(PHASES)
	scripts/setup test
	@echo "configure $$(date +%s.%N)" >> $(PHASES)
	cmake -S . -B $(TESTING) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELM_SANITIZE=ON -DKELM_UNITY=ON -DKELM_BUILD_BENCH=OFF >/dev/null
	@echo "build $$(date +%s.%N)" >> $(PHASES)
	ninja -C $(TESTING)

# The tests end with a check that they left nothing behind (scripts/run-tests).
test: test-build
	@echo "test $$(date +%s.%N)" >> $(PHASES)
	scripts/run-tests $(TESTING) -j$(TEST_JOBS) --output-on-failure --timeout 300
	@echo "end $$(date +%s.%N)" >> $(PHASES)
	@scripts/ci-times $(TESTING)

# The whole suite three times in a row at -j$(nproc) beside what a busy
# machine does (scripts/test-load): stress-ng on the cores, loopback sockets
# and memory, a process taking free loopback ports, and a second copy of the
# suite. LOAD_TREE names another built test tree (e.g. build/release
# configured with the tests); by default the sanitizer tree is built as
# `make test` builds it. LOAD_RUNS sets the number of runs.
LOAD_TREE ?=
LOAD_RUNS ?= 3
test-load: $(if $(LOAD_TREE),setup,test-build)
	scripts/test-load $(or $(LOAD_TREE),$(TESTING)) $(LOAD_RUNS)

# The per-phase figures of the last `make test`.
ci-times:
	scripts/ci-times $(TESTING)

# The tests' kits are on, as the desktop's benchmarks stand on them, but
# only the benchmarks and the programs they run are built.
bench: setup
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELM_BUILD_TESTS=ON >/dev/null
	ninja -C build/bench benches
	VARLITH_HOME=$$(mktemp -d) build/bench/bench/kelm_bench
	build/bench/bench/kelm_chat_bench
	build/bench/bench/kelm_screens_bench
	build/bench/bench/kelm_upload_bench
	build/bench/bench/ui_text_bench
	build/bench/bench/desktop_records_bench
	build/bench/bench/kelm_relay_bench
	scripts/bench-agent build/bench/kelm/kelm
	scripts/bench-hook-client build/bench/kelm/kelm
	build/bench/bench/kelm_watch_bench
	scripts/bench-hooks build/bench/kelm/kelm
	scripts/bench-terminal build/bench/desktop/app/main/varlith-terminal build/bench/kelm/kelm
	scripts/bench-terminal-latency build/bench/desktop/app/main/varlith-terminal build/bench/kelm/kelm build/bench/bench/desktop_terminal_latency
	build/bench/bench/kelm_watch_load
	build/bench/bench/kelm_tmux_crash_bench
	scripts/bench-desktop build/bench/desktop-benches.txt

clean:
	rm -rf build
