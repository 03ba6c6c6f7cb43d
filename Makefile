# A thin layer over the CMake presets, so that a newcomer types `make demo` or `make test`.
PRESET  ?= release
BUILD   := build/$(PRESET)
TAPCAT  := build/release/tapcat
SAMPLE  := examples/sample.tapcat
FUZZ_SECONDS ?= 20

.PHONY: all build deps demo test test-asan test-tsan fuzz fuzz-smoke bench install package clean format

all: build

deps:
	@tools/install-deps

build:
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)

demo: deps
	@$(MAKE) --no-print-directory build PRESET=release
	$(TAPCAT) < $(SAMPLE)

test: deps
	@$(MAKE) --no-print-directory build PRESET=release
	ctest --preset release

test-asan: deps
	@$(MAKE) --no-print-directory build PRESET=asan
	ctest --preset asan

test-tsan: deps
	@$(MAKE) --no-print-directory build PRESET=tsan
	ctest --preset tsan

fuzz: deps
	@$(MAKE) --no-print-directory build PRESET=fuzz

# Runs every fuzz target for a bounded time from its seed corpus; any crash fails the run.
fuzz-smoke: fuzz
	tools/fuzz-smoke build/fuzz $(FUZZ_SECONDS)

bench: deps
	@$(MAKE) --no-print-directory build PRESET=release
	@for b in build/release/bench/tapcat_*_bench; do [ -x "$$b" ] && "$$b"; done

# make install PREFIX=/usr/local (the default), or any other prefix; DESTDIR is honoured too.
PREFIX ?= /usr/local
install:
	@$(MAKE) --no-print-directory build PRESET=release
	cmake --install build/release --prefix $(PREFIX)

package:
	@$(MAKE) --no-print-directory build PRESET=release
	cd build/release && cpack -G DEB

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
