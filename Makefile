# The two everyday commands: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Compiler results are cached by ccache; paths below this folder count as
# relative, so a fresh clone elsewhere reuses them.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps configure build run daemon test bench gallery clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The main job: the daemon in the foreground, with its state in the usual place
# (set QM_STATE_DIR to use a scratch folder instead).
run: build
	@$(BUILD_DIR)/daemon/quillmered

test: build
	@cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --no-tests=error

# Renders every view of the application into build/gallery/*.png (offscreen).
gallery: build
	@cmake --build $(BUILD_DIR) --target gallery

bench: build
	@bash bench/run-all

clean:
	@rm -rf $(BUILD_DIR)
