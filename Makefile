# A thin layer over the CMake presets, so that a newcomer types `make demo` or `make test`.
PRESET  ?= release
BUILD   := build/$(PRESET)
TAPCAT  := build/release/tapcat
SAMPLE  := examples/sample.tapcat
FUZZ_SECONDS ?= 20

.PHONY: all build program deps deps-build demo test test-asan test-tsan test-integration \
	test-portable check-lean check-includes fuzz fuzz-smoke bench install package clean format

all: build

# Everything the tests need; deps-build only what the program needs (a compiler, CMake, make).
deps:
	@tools/install-deps build test

deps-build:
	@tools/install-deps build

# Every target, tests required (TAPCAT_TESTS=ON fails the configuration when they cannot be built).
build:
	@cmake --preset $(PRESET) -DTAPCAT_TESTS=ON >/dev/null
	@cmake --build --preset $(PRESET)

# The program and the files installed beside it, nothing of the tests.
program:
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target tapcat tapcat_dist

demo: deps-build
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target tapcat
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

# The route into a local ClickHouse server (the store's units, an outage of the store, loader
# restarts: every document exactly once; client addresses masked, never stored whole); outside
# `make test`, as it installs and starts a database.
test-integration: deps-build
	@tools/install-deps integration
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target tapcat tapcat_gensample
	tests/integration/clickhouse.sh build/release .
	tests/integration/cluster.sh build/release .
	tests/integration/privacy.sh build/release .
	tests/integration/prometheus.sh build/release .

# The program configures and builds with every test-only package hidden from CMake (without
# optimisation, which is not what is checked here and costs build time).
LEAN := build/lean
check-lean:
	rm -rf $(LEAN)
	cmake -S . -B $(LEAN) --no-warn-unused-cli -DCMAKE_BUILD_TYPE= \
		-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
		-DCMAKE_DISABLE_FIND_PACKAGE_Protobuf=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON \
		>$(LEAN).log
	cmake --build $(LEAN) --target tapcat -j2 >>$(LEAN).log
	$(LEAN)/tapcat -L < $(SAMPLE) 2>/dev/null | grep -c '^{' | grep -qx 24
	@echo "check-lean: tapcat configures and builds without GoogleTest, Google Benchmark, libprotobuf"
	rm -rf $(LEAN) $(LEAN).log

# Every C++ file includes the header of each name it uses, not counting on another header to bring
# it (tools/check-includes). Its build tree configures every directory, the fuzz targets' too, so
# clang (the fuzz targets' compiler) and without NDEBUG, so that what only assert() uses counts;
# nothing is compiled but the generated protocol-buffer headers that tests include.
INCLUDES := build/check-includes
check-includes: deps
	@cmake --preset debug -B $(INCLUDES) -DTAPCAT_TESTS=ON -DTAPCAT_FUZZ=ON \
		-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
	@cmake --build $(INCLUDES) --target tapcat_reference_schemas -j2 >/dev/null
	tools/check-includes $(INCLUDES)

# The word-at-a-time string scan that replaces SSE2 elsewhere, under the tests of the code that
# uses it (the writer, the reference's reader and printer, and the text component).
test-portable: deps
	@cmake --preset portable-scan -DTAPCAT_TESTS=ON >/dev/null
	@cmake --build --preset portable-scan --target tapcat_document_tests tapcat_reference_tests \
		tapcat_text_tests
	build/portable-scan/src/document/tapcat_document_tests --gtest_brief=1
	build/portable-scan/src/reference/tapcat_reference_tests --gtest_brief=1
	build/portable-scan/src/text/tapcat_text_tests --gtest_brief=1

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
install: deps-build
	@$(MAKE) --no-print-directory program
	cmake --install build/release --prefix $(PREFIX)

# Without dpkg-shlibdeps, cpack would write Depends without versions (or none at all), and the
# package would install on a system whose libraries are too old for the program. The package's
# program is the release one with stack canaries as well (preset deb, in build/deb), which cost
# 3 to 4% of CPU per message and so are the package's alone (cmake/Hardening.cmake).
package: deps-build
	@command -v dpkg-shlibdeps >/dev/null || { echo "make package: dpkg-shlibdeps is missing" \
		"(Debian: dpkg-dev); without it the package's Depends carry no versions" >&2; exit 1; }
	@cmake --preset deb >/dev/null
	@cmake --build --preset deb --target tapcat tapcat_dist
	cd build/deb && cpack -G DEB

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
