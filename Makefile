# Thin wrappers over scripts/ and CMake. Each target installs what is missing
# first: `make demo` only what the demo needs, the others the test toolchain.
.PHONY: demo test test-node bench fuzz setup build

setup:
	@scripts/setup test

build: setup
	@scripts/build release

demo:
	@scripts/setup demo
	@scripts/demo

test: setup
	@scripts/test

# The Node child's suites alone, as `make test` runs them first: they need
# only what the demo needs.
test-node:
	@scripts/setup demo
	@scripts/test-node

bench: setup
	@scripts/bench

fuzz: setup
	@scripts/fuzz $(FUZZ_SECONDS)
