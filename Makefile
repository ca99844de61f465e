# Entry points for people: `make test` builds and runs everything, `make run` starts the server.
.PHONY: setup build test run clean
setup:
	scripts/setup
build: setup
	scripts/build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
test:
	scripts/test
run:
	scripts/run
clean:
	rm -rf build build-test
