# Entry points of the project. Every target installs what it needs first,
# so each one works on a fresh Debian machine.
BUILD_DIR ?= build
BENCH_DIR ?= build-bench
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test demo bench eval clean fuzz sanitize install package

all: build

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# cmake --install of both tools and their manual pages (PREFIX=/usr/local).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# The Debian package, $(BUILD_DIR)/scenewatch_<version>_<arch>.deb.
package: build
	cmake --build $(BUILD_DIR) --target package

demo: build
	bash scripts/demo $(BUILD_DIR)

bench: deps
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DSCENEWATCH_BUILD_TESTS=OFF -DSCENEWATCH_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	bash scripts/run-bench $(BENCH_DIR)

# Fuzzes the model-file reader (clang, libFuzzer) for FUZZ_SECONDS seconds.
FUZZ_SECONDS ?= 600
fuzz: deps
	bash scripts/fuzz $(FUZZ_SECONDS)

# Every test under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	bash scripts/sanitize build-sanitize

# Accuracy on the real data with ground truth beside the project (or on any
# folder of the same layout: make eval EVAL_DATA=path).
EVAL_DATA ?= ../shared/data
eval: deps
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DSCENEWATCH_BUILD_TESTS=OFF -DSCENEWATCH_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target scenewatch-eval
	@if [ -d "$(EVAL_DATA)" ]; then $(BENCH_DIR)/scenewatch-eval "$(EVAL_DATA)"; \
	else echo "eval: $(EVAL_DATA) not found: skipped"; fi

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR)
