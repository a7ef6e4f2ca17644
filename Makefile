# Kavri Chat: `make run` builds and starts the program, `make test` runs every
# test suite. Both first install what this Debian machine lacks.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build program run test test-format test-native test-page test-devserver test-e2e test-calls references screens demo demo-calls bench clean install uninstall appimage release

all: build

deps:
	@tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_WERROR=ON >/dev/null

# Everything: the program, its test build, the native tests, the test and
# benchmark helpers.
build: configure
	@ninja -C $(BUILD) -j $(JOBS)

# Only what `make run` starts: the program.
program: configure
	@ninja -C $(BUILD) -j $(JOBS) kavri-chat

run: program
	./$(BUILD)/kavri-chat

test: build
	@tests/run-all.sh

test-format: deps
	@tests/run-all.sh format

test-native: build
	@tests/run-all.sh native

test-page: build
	@tests/run-all.sh page

test-devserver: build
	@tests/run-all.sh devserver

test-e2e: build
	@tests/run-all.sh e2e

test-calls: build
	@tests/run-all.sh calls

# After a deliberate change of the look: writes the pictures the picture
# tests take as their new references (tests/e2e/references for the program,
# tests/page/references for the call views in Chromium). Look at them before
# committing.
references: build
	@tests/run-all.sh references

# Pictures of the real program (gate, #general, details, Settings, the
# smallest window; light and dark) in build/screens/, to look at.
screens: build
	@dbus-run-session -- xvfb-run -a -s '-screen 0 1280x1024x24' node tools/screens.mjs

# The demo runs the test build with an update key when APPIMAGE is set (even
# empty), and then builds only that.
DEMO_PROGRAM = $(if $(filter undefined,$(origin APPIMAGE)),kavri-chat,kavri-chat-testkey)

demo: configure
	@ninja -C $(BUILD) -j $(JOBS) $(DEMO_PROGRAM)
	@tools/demo.sh

# Two more demo people in Chromium windows, against the server of `make demo`.
demo-calls: deps
	@node tools/demo-calls.mjs

bench: build
	@bench/run-all.sh

# Installs the program, its desktop entry, icons and metainfo below
# $(DESTDIR)$(PREFIX); `make uninstall` removes what the last install laid down.
PREFIX ?= /usr/local
install: build
	@cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@ninja -C $(BUILD) -j $(JOBS)
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD) --strip

uninstall:
	@DESTDIR=$(DESTDIR) ninja -C $(BUILD) uninstall

# The program as an AppImage, with the build's update key:
# build/Kavri_Chat-<version>-x86_64.AppImage.
appimage: build
	@ninja -C $(BUILD) appimage

# A signed release from a clean checkout: see README, "Making a release".
release: deps
	@tools/release.sh $(PUBKEY) $(KEY)

clean:
	rm -rf $(BUILD)
