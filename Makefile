# The front door: `make run` and `make test` do everything on a fresh Debian 12.
.PHONY: deps build run test asan tsan bench clean

deps:
	@bash scripts/deps.sh

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target zelt

run: build
	./build/release/zelt -config config/zelt.yaml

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

clean:
	rm -rf build
