# The front door: `make run` and `make test` do everything on a fresh Debian 12.
.PHONY: deps build run shell test asan tsan bench fuzz clean

# The address the TCP port (HTTP API and operator shell) listens on, and the
# shell dials: this machine only unless told otherwise, e.g.
# `make run QEN_ADDRESS=0.0.0.0`.
QEN_ADDRESS ?= 127.0.0.1

deps:
	@bash scripts/deps.sh

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target zelt

run: build
	QEN_ADDRESS=$(QEN_ADDRESS) ./build/release/zelt -config config/zelt.yaml

# The operator shell of a server started with `make run`.
shell: build
	QEN_ADDRESS=$(QEN_ADDRESS) ./build/release/zelt -cli

test: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug
	bash scripts/with-redis.sh ctest --preset debug

asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	bash scripts/with-redis.sh ctest --preset asan

tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	bash scripts/with-redis.sh ctest --preset tsan

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release
	bash scripts/bench.sh

# Every parser of outside input under libFuzzer with ASan and UBSan,
# FUZZ_SECONDS (default 20) each, on copies of fuzz/corpus (scripts/fuzz.sh).
fuzz: deps
	bash scripts/fuzz.sh

clean:
	rm -rf build
