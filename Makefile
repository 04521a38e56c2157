, := ,
# make demo: runs the main job (an RC low-pass sweep, an op-amp Monte Carlo, the characterisation of the op-amp and of a sky130 OTA, the sizing of that OTA).  make test: runs every test.
# Both install what is missing first and redo nothing that is up to date.

VENV   := .venv
PYTHON := $(VENV)/bin/python
JOBS   ?= 2
CMAKE  := $(VENV)/bin/cmake
CTEST  := $(VENV)/bin/ctest
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
CMAKE_FLAGS := -G Ninja -DCORVANTIDE_WERROR=ON
SOURCES := $(shell find core engine netlist sessions results analysis workflow discovery python workers \
             -name '*.h' -o -name '*.cpp' -o -name '*.pyi' -o -name '*.py' -o -name CMakeLists.txt 2>/dev/null) CMakeLists.txt pyproject.toml

.PHONY: all setup demo test test-cpp test-asan test-tsan test-python bench fuzz test-fuzz clean

all: test

setup: $(VENV)/.requirements-installed
$(VENV)/.requirements-installed: scripts/setup.sh requirements-dev.txt
	@bash scripts/setup.sh

# Python module, built incrementally in build/py-* and installed into the venv.
$(VENV)/.corvantide-installed: $(VENV)/.requirements-installed $(SOURCES)
	$(PYTHON) -m pip install -q --no-build-isolation .
	@touch $@

demo: setup $(VENV)/.corvantide-installed
	$(PYTHON) examples/rc_lowpass_sweep.py --out local/demo
	$(PYTHON) examples/opamp_monte_carlo.py --out local/demo
	$(PYTHON) examples/opamp_characterize.py --out local/demo
	$(PYTHON) examples/sky130_ota_characterize.py --out local/demo
	$(PYTHON) examples/sky130_ota_optimize.py --out local/demo

test: setup test-cpp test-asan test-tsan test-fuzz test-python

define cmake_build
	$(CMAKE) -S . -B $(1) $(CMAKE_FLAGS) $(2) >/dev/null
	$(CMAKE) --build $(1) -j $(JOBS)
endef

test-cpp: setup
	$(call cmake_build,build/cpp,-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	$(CTEST) --test-dir build/cpp --output-on-failure -j $(JOBS)

test-asan: setup
	$(call cmake_build,build/asan,-DCMAKE_BUILD_TYPE=Debug -DCORVANTIDE_SANITIZE=address$(,)undefined)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(CTEST) --test-dir build/asan --output-on-failure -j $(JOBS)

# The engine's concurrency under ThreadSanitizer.
test-tsan: setup
	$(call cmake_build,build/tsan,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTIDE_SANITIZE=thread)
	TSAN_OPTIONS=halt_on_error=1 $(CTEST) --test-dir build/tsan --output-on-failure -j $(JOBS) -L engine

test-python: setup $(VENV)/.corvantide-installed
	$(PYTHON) -m pytest -q

bench: setup
	$(call cmake_build,build/bench,-DCMAKE_BUILD_TYPE=Release -DCORVANTIDE_BUILD_TESTS=OFF -DCORVANTIDE_BUILD_BENCH=ON)

# libFuzzer targets (clang, address and undefined sanitizers). Each runs for
# the given seconds from its seed corpus in fuzz/corpus/<target>; new inputs
# and crash reports go to fuzz/corpus-run/, which git ignores.
FUZZ_TARGETS := number_parser_fuzz psf_value_line_fuzz psf_readers_fuzz wrdata_readers_fuzz psf_ascii_plots_fuzz ngspice_rawfile_fuzz \
                psf_binary_reader_fuzz netlist_statements_fuzz
define fuzz_run
	$(CMAKE) -S . -B build/fuzz $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_C_COMPILER=clang -DCORVANTIDE_BUILD_FUZZ=ON -DCORVANTIDE_BUILD_TESTS=OFF >/dev/null
	$(CMAKE) --build build/fuzz -j $(JOBS)
	@for target in $(FUZZ_TARGETS); do \
	  mkdir -p fuzz/corpus-run/$$target && \
	  echo "fuzzing $$target for $(1) s" && \
	  build/fuzz/fuzz/$$target -max_total_time=$(1) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	    -artifact_prefix=fuzz/corpus-run/$$target- fuzz/corpus-run/$$target fuzz/corpus/$$target \
	    > fuzz/corpus-run/$$target.log 2>&1 || { tail -40 fuzz/corpus-run/$$target.log; exit 1; }; \
	done
endef

fuzz: setup
	$(call fuzz_run,60)

test-fuzz: setup
	$(call fuzz_run,30)

clean:
	rm -rf build $(VENV)/.corvantide-installed
