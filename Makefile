# The two everyday commands: `make run` and `make test`.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
JOBS ?= $(shell nproc)
# Compiler results are cached by ccache; paths below this folder count as
# relative, so a fresh clone elsewhere reuses them.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps configure build run daemon test sanitize bench gallery clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The main job: the application's window when there is a display (it adopts or
# starts the daemon), else the daemon in the foreground. The state lives in the
# usual place (set QM_STATE_DIR to use a scratch folder instead).
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  exec $(BUILD_DIR)/app/Quillmere; \
	else \
	  echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): running the daemon quillmered in the foreground instead of the window."; \
	  exec $(BUILD_DIR)/daemon/quillmered; \
	fi

# The daemon in the foreground, with or without a display.
daemon: build
	@$(BUILD_DIR)/daemon/quillmered

test: build
	@cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --no-tests=error

# The kit's and the daemon's unit and integration tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer, in a build folder of their
# own (tests/sanitizer-left-out.txt names the few it leaves out, and why).
sanitize: deps
	@cmake --preset sanitize >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@cd $(SANITIZE_DIR) && ctest -j $(JOBS) --output-on-failure --no-tests=error

# Renders every view of the application into build/gallery/*.png (offscreen).
gallery: build
	@cmake --build $(BUILD_DIR) --target gallery

bench: build
	@bash bench/run-all

clean:
	@rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
