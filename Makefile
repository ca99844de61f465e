# Entry points for people: `make test` builds and runs everything, `make run` starts the server,
# `make install` installs it under PREFIX (default /usr/local).
PREFIX ?= /usr/local
.PHONY: setup build test run install clean
setup:
	scripts/setup
build: setup
	scripts/build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
test:
	scripts/test
run:
	scripts/run
install: setup
	cmake -S . -B build/install -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$(PREFIX)" \
	  -DQX_TESTS=OFF -DQX_BENCH=OFF
	cmake --build build/install --parallel "$${QX_JOBS:-$$(nproc)}"
	cmake --install build/install
clean:
	rm -rf build build-test
