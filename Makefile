# Everything a fresh machine needs: `make demo` runs the sample script, `make test` the tests.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
KAV = $(BUILD)/src/cli/kav

.PHONY: all bootstrap configure build test test-sanitize demo bench clean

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

# The demo's model stores are written from the reference fits by kav-refstores (our writer).
demo: build
	@mkdir -p examples/models
	@$(BUILD)/src/cli/kav-refstores data/reference_fits.csv examples/models lung
	@$(KAV) examples/demo.kav --html $(BUILD)/demo.html
	@echo "The HTML report with the graphs is in $(BUILD)/demo.html"

bench: build
	@bench/run.sh

clean:
	@rm -rf $(BUILD) $(ASAN_BUILD)
