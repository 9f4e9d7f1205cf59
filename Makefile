# Thin wrappers over scripts/ and CMake. Each target installs what is missing first.
.PHONY: demo test bench fuzz setup build

setup:
	@scripts/setup

build: setup
	@scripts/build release

demo: setup
	@scripts/demo

test: setup
	@scripts/test

bench: setup
	@scripts/bench

fuzz: setup
	@scripts/fuzz $(FUZZ_SECONDS)
