# Entry points for a fresh machine: each installs what is missing, configures,
# builds and runs. The CMake presets underneath work on their own as well.

JOBS ?= $(shell nproc)

.PHONY: sample test deps

# Build the sample program and run it.
sample: deps
	cmake --preset release
	cmake --build --preset release --target pemble
	./build/release/sample/pemble

# Build everything and run the whole test suite.
test: deps
	cmake --preset release
	cmake --build --preset release
	ctest --preset release -j $(JOBS)

deps:
	./scripts/install-deps.sh
