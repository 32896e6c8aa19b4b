# The two set-up commands: `make run` builds and starts the program, `make test` builds and runs every test.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD := build/ci
ASAN_BUILD := build/asan
TSAN_BUILD := build/tsan
FUZZ_BUILD := build/fuzz

.PHONY: deps ui build asan run test test-unit test-asan test-tsan test-ui test-windows windows windows-deps fuzz-smoke bench format-check format package clean

deps:
	@[ -n "$(QUILLET_BOOTSTRAPPED)" ] || scripts/bootstrap

# The page: its build output (dist/) is embedded into the program.
ui: deps
	@if [ -f ui/package.json ]; then npm --prefix ui run --silent build; fi

build: deps ui
	cmake --preset ci >/dev/null
	cmake --build --preset ci -j $(JOBS)

asan: deps ui
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

run: build
	$(BUILD)/bin/quillet-tile-converter

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-asan: asan
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900 -LE no-asan

# The tests whose code runs on several threads (label "threads"), under ThreadSanitizer; only
# their targets are built.
test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -L threads

test-ui: ui
	@if [ -f ui/package.json ]; then npm --prefix ui run --silent test; fi

fuzz-smoke: deps
	@if grep -rqs QUILLET_FUZZ --include=CMakeLists.txt src tools tests; then \
	  cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j $(JOBS) --target fuzz_targets && \
	  scripts/fuzz-smoke $(FUZZ_BUILD); fi

# The Windows program, cross-built with mingw-w64 (dependencies from Debian's source packages,
# kept in build/windows/deps and a cache folder keyed by their versions), zipped and as a per-user
# MSI: build/windows/quillet-tile-converter-0.2.0-win64.{zip,msi}.
windows-deps: deps
	scripts/windows-deps

# The wine prefix is made before the build: test discovery runs the test programs under wine,
# and a first start that creates the prefix can outlast a discovery timeout.
windows: windows-deps ui
	scripts/wine-run cmd.exe /c exit >/dev/null 2>&1
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)
	cmake --build --preset windows --target windows_zip windows_msi

# Its tests under wine: the back end's unit tests, the runner with the fake tool, end to end.
# Now and then wine itself fails to start a test program ("wine client error: recvmsg:
# Connection reset by peer", 0.02 s, the program never ran), so a failed test is run once more:
# only a test that fails twice fails the run.
test-windows: windows
	cd build/windows/build && ctest --output-on-failure -j $(JOBS) --timeout 600 --repeat until-pass:2

# Without the cache the Windows dependencies take about half an hour of two cores. They build
# beside the Linux builds and tests, sharing the cores with them: each side's serial stretches
# (configure steps, single-file compiles, links, test tails, the fuzzers one at a time) are filled
# with the other's work, and test-windows then finds them ready. At a low priority they would get
# only those idle moments and be left mostly for the end. Job control (set -m) gives the build a
# process group of its own, so a failure elsewhere ends all of it.
test: deps
	@mkdir -p build/windows
	@set -m; scripts/windows-deps >build/windows/deps.log 2>&1 & deps=$$!; set +m; \
	trap 'kill -- -'$$deps' 2>/dev/null' EXIT; \
	$(MAKE) --no-print-directory QUILLET_BOOTSTRAPPED=1 format-check test-unit test-asan test-tsan test-ui fuzz-smoke || exit; \
	echo "waiting for scripts/windows-deps"; wait $$deps; rc=$$?; trap - EXIT; cat build/windows/deps.log; \
	[ $$rc -eq 0 ] || { echo "scripts/windows-deps failed ($$rc)"; exit $$rc; }; \
	$(MAKE) --no-print-directory QUILLET_BOOTSTRAPPED=1 test-windows

bench: build
	@for b in $(BUILD)/bin/bench_*; do [ -x "$$b" ] && "$$b"; done

# A .deb in build/ci/ (quillet-tile-converter_0.2.0_amd64.deb).
package: build
	cmake --build --preset ci --target package

# The C++ sources follow .clang-format; `make format` rewrites them.
format-check: deps
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build dist
