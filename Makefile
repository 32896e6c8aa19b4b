# The two set-up commands: `make run` builds and starts the program, `make test` builds and runs every test.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD := build/ci
ASAN_BUILD := build/asan
FUZZ_BUILD := build/fuzz

.PHONY: deps ui build asan run test test-unit test-asan test-ui fuzz-smoke bench format-check format package clean

deps:
	scripts/bootstrap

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

test-ui: ui
	@if [ -f ui/package.json ]; then npm --prefix ui run --silent test; fi

fuzz-smoke: deps
	@if grep -rqs QUILLET_FUZZ --include=CMakeLists.txt src tools tests; then \
	  cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j $(JOBS) && scripts/fuzz-smoke $(FUZZ_BUILD); fi

test: format-check test-unit test-asan test-ui fuzz-smoke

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
