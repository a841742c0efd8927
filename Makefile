# Everything a fresh machine needs: `make demo` runs the sample script, `make test` the tests.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
KAV = $(BUILD)/src/cli/kav

.PHONY: all bootstrap configure build test test-sanitize fuzz demo bench python clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: bootstrap
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKAV_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=0 ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L unit

# libFuzzer harnesses (clang) of the statement parser, the CSV reader and the store reader, FUZZ_SECONDS each.
fuzz: bootstrap
	@JOBS=$(JOBS) tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Only what the demo needs: the kav executable and kav-refstores, which writes the demo's model
# stores from the reference fits (our writer). The tests are built by `make test`.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kav kav-refstores
	@mkdir -p examples/models
	@$(BUILD)/src/cli/kav-refstores data/reference_fits.csv examples/models lung
	@$(KAV) examples/demo.kav --html $(BUILD)/demo.html
	@echo "The HTML report with the graphs is in $(BUILD)/demo.html"

# The Python module kav in $(BUILD)/python (importable with PYTHONPATH=$(BUILD)/python); the
# normal build makes it too when pybind11 is installed.
python: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kav_python_ext
	@echo "The Python module is in $(BUILD)/python: PYTHONPATH=$(abspath $(BUILD))/python /usr/bin/python3 -c 'import kav'"
	@echo "To install it for your user: cp -r $(BUILD)/python/kav \$$(/usr/bin/python3 -m site --user-site)/ (the sample data stay in $(abspath data/kavhelp), or set KAV_SAMPLES)"

bench: build
	@bench/run.sh

clean:
	@rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
