# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test release clean

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./scripts/run-studio $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# A release from the build: build/release/YarvelInstaller/{bin,Resources}. The signing key is
# made on first use in build/ (never in the repository); UV= names a setup tool to carry.
RELEASE_KEY ?= $(BUILD)/release-key.pem
RELEASE_FLAGS ?=
release: build
	@test -f $(RELEASE_KEY) || (umask 077 && openssl genpkey -algorithm ed25519 -out $(RELEASE_KEY))
	cmake -S . -B $(BUILD) -DYARVEL_RELEASE_PUBLIC_KEY=$$(openssl pkey -in $(RELEASE_KEY) -pubout -outform DER | tail -c 32 | base64)
	cmake --build $(BUILD) -j $(JOBS) --target YarvelInstaller yarvel-make-release
	$(BUILD)/tools/yarvel-make-release --bundle $(BUILD)/bundle --out $(BUILD)/release \
	  --key $(RELEASE_KEY) --installer $(BUILD)/bundle/bin/YarvelInstaller \
	  --terminal-client installer/release $(if $(UV),--uv $(UV)) $(RELEASE_FLAGS)

clean:
	rm -rf $(BUILD)
