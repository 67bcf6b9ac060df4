# The two everyday commands are `make test` and `make run` (see README.md).
JOBS ?= $(shell nproc)
space := $(subst ,, )
PYTHON ?= /usr/bin/python3

.PHONY: deps configure build docs run tour-cpp wheel test test-cpp test-python layering bench bench-snapshot fuzz tsan tsan-python clean

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset test >/dev/null

build: configure
	@cmake --build --preset test -j $(JOBS)

# docs/script-api.md again from the script API's documentation catalogue.
docs: build
	@KW_UPDATE_GOLDEN=1 build/test/src/knotwarden/script/script_test --gtest_filter='ApiDocsTest.ReferenceDocumentIsCurrent'

# The Python tour on the optimised module: the release preset, building only
# the module.
run: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target kw_python_module
	@PYTHONPATH=build/release/python $(PYTHON) examples/tour.py

# The engine's tour from C++ (the sanitizer build).
tour-cpp: configure
	@cmake --build --preset test -j $(JOBS) --target kw_tour
	@build/test/examples/kw_tour

# A cp311-abi3 wheel in build/dist (tools/build_backend runs CMake).
wheel: deps
	@$(PYTHON) -m pip wheel --no-build-isolation --no-deps -w build/dist .

test-cpp: build
	@scripts/seed-ctest-costs
	@KW_CTEST_GROUPS=1 ctest --preset test -j $(JOBS)

# Against the module just built, over JOBS pytest processes
# (scripts/run-python-tests; scripts/kw-python preloads the sanitizer
# runtimes the test build needs).
test-python: build
	@PYTHON=$(PYTHON) $(PYTHON) scripts/run-python-tests $(JOBS)

# Includes may only go down the area order (tools/check_layering.py).
layering:
	@$(PYTHON) tools/check_layering.py

# Both test suites at once (scripts/run-tests), each on JOBS processes.
test: layering build
	@PYTHON=$(PYTHON) scripts/run-tests $(JOBS)

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@build/release/bench/kw_bench $(BENCH_ARGS)
	@KW_BUILD=build/release KW_MODULE_DIR=python-testing PYTHON=$(PYTHON) scripts/kw-python bench/python_bench.py

# Packed snapshots against GraphSON from Python (1M vertices, 10M edges;
# KW_IO_BENCH_DIVISOR=10 for a tenth).
bench-snapshot: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target kw_python_module
	@KW_BUILD=build/release PYTHON=$(PYTHON) scripts/kw-python bench/snapshot_bench.py

# Builds the fuzz targets with clang 16 and libFuzzer (separate from the GCC
# builds) and runs each for FUZZ_SECONDS. `make test` only replays their
# corpora.
FUZZ_SECONDS ?= 30
fuzz:
	@scripts/install-deps --fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@scripts/run-fuzz $(FUZZ_SECONDS)

# The commit road (journals, stores, the graph's units and lock) and the
# imports' hand-off to their scanning workers under ThreadSanitizer: preset
# tsan in build/tsan, the tests of TSAN_AREAS;
# TSAN_TESTS narrows them by test name (a regular expression; one ctest entry
# per test here, KW_CTEST_EACH_TEST).
TSAN_AREAS ?= persist graph io
TSAN_TESTS ?= .
# Reads the heap through malloc's statistics, which the sanitizer's own
# allocator does not keep.
TSAN_EXCLUDE ?= ^MemoryUsage\.EstimateFollowsTheHeap
tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target $(addsuffix _test,$(TSAN_AREAS))
	@KW_CTEST_EACH_TEST=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $(TSAN_OPTIONS)" \
		ctest --test-dir build/tsan -L '^($(subst $(space),|,$(strip $(TSAN_AREAS))))$$' -R '$(TSAN_TESTS)' -E '$(TSAN_EXCLUDE)' \
		-j $(JOBS) --output-on-failure

# The Python tests of the imports that read large files with workers
# scanning ahead (TSAN_PYTHON_TESTS), on the testing module built in
# build/tsan: the sanitizer's reports go beside the build, and any report
# fails the run.
TSAN_PYTHON_TESTS ?= tests/python/test_graphml_records_ahead.py tests/python/test_graphml_edge_ids_load.py \
	tests/python/test_graphson_records_ahead.py tests/python/test_graphson_edge_ids_load.py
tsan-python: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target kw_python_testing_module
	@rm -rf build/tsan/python-tests && mkdir -p build/tsan/python-tests
	@KW_BUILD=build/tsan KW_MODULE_DIR=python-testing KW_SANITIZER_LOG=$(CURDIR)/build/tsan/python-tests/report \
		TSAN_OPTIONS="second_deadlock_stack=1 $(TSAN_OPTIONS)" PYTHON=$(PYTHON) \
		scripts/kw-python -m pytest -q -p no:cacheprovider $(TSAN_PYTHON_TESTS); status=$$?; \
		if ls build/tsan/python-tests/report.* >/dev/null 2>&1; then cat build/tsan/python-tests/report.*; exit 1; fi; \
		exit $$status

clean:
	rm -rf build
