# Entry points for a fresh machine: each installs what it is missing (through
# scripts/install-deps.sh), configures, builds and runs. A second run installs
# and rebuilds nothing. The CMake presets underneath work on their own as well.

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: sample morvel install test

# Build the sample program in a configuration of its own (build/sample: no
# tests, no benchmarks, so none of their dependencies) and run it.
sample:
	./scripts/install-deps.sh sample
	cmake --preset sample
	cmake --build --preset sample --target pemble
	./build/sample/sample/pemble

# Build the morvel command alone, in the sample's configuration (no tests,
# no benchmarks): build/sample/programs/morvel.
morvel:
	./scripts/install-deps.sh sample
	cmake --preset sample
	cmake --build --preset sample --target morvel_program

# Install the libraries, their headers, CMake and pkg-config files, the
# morvel command and its manual page under PREFIX (DESTDIR is honoured).
# It installs no packages: run `make morvel` first on a fresh machine.
install:
	cmake --preset sample
	cmake --build --preset sample
	cmake --install build/sample --prefix $(PREFIX)

# Build everything and run the whole test suite.
test:
	./scripts/install-deps.sh test
	cmake --preset release
	cmake --build --preset release
	ctest --preset release -j $(JOBS)
