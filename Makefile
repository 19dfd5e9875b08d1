# The two entry points: `make run` and `make test`. Both install what they need first.
JOBS    ?= $(shell nproc)
RELEASE := build/release
TESTING := build/test
# `make run` starts a share, as `kelm` does; ARGS="…" passes other arguments.
ARGS    ?=

.PHONY: run test build bench setup clean

setup:
	scripts/setup

build: setup
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_BUILD_TESTS=OFF -DKELM_BUILD_BENCH=OFF >/dev/null
	ninja -C $(RELEASE) kelm

run: build
	$(RELEASE)/kelm/kelm $(ARGS)

test: setup
	cmake -S . -B $(TESTING) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELM_SANITIZE=ON >/dev/null
	ninja -C $(TESTING)
	cd $(TESTING) && ctest -j$(JOBS) --output-on-failure --timeout 300

bench: setup
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELM_BUILD_TESTS=OFF >/dev/null
	ninja -C build/bench
	VARLITH_HOME=$$(mktemp -d) build/bench/bench/kelm_bench
	build/bench/bench/kelm_chat_bench
	build/bench/bench/kelm_upload_bench
	build/bench/bench/ui_text_bench
	build/bench/bench/desktop_records_bench
	build/bench/bench/kelm_relay_bench
	scripts/bench-agent build/bench/kelm/kelm
	build/bench/bench/kelm_watch_bench
	scripts/bench-hooks build/bench/kelm/kelm
	build/bench/bench/kelm_watch_load

clean:
	rm -rf build
