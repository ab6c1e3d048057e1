# make run   - install what is missing, build, prepare the Wine prefix, start Tessarin
# make test  - install what is missing, build, prepare the prefix, run every test
# make build - build into out/ (Tessarin.exe, Ostreva.exe, Ostrevax64.exe, rig/)
# make bench - build everything the benchmarks run, then run them (native and under Wine)
# make explore - seeded random exploration with invariants (STEPS= SEED= MINUTES= WORKERS= REPLAY=file)
# make soak  - endurance loops against the real program (SOAK_ARGS="replug=N ..." for other counts)
# make dist  - the Windows package: out/dist/Tessarin-<version>-setup.exe and a portable zip
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
BUILD ?= build
export BUILD

.PHONY: deps build build-win64 build-win32 build-native prefix run test bench soak explore dist clean

deps:
	@bash scripts/install-deps.sh

build: deps build-native build-win64 build-win32

build-win64:
	cmake -S . -B $(BUILD)/win64 -DTESSARIN_TARGET=win64 -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake >/dev/null
	cmake --build $(BUILD)/win64 -j $(JOBS)

build-win32:
	cmake -S . -B $(BUILD)/win32 -DTESSARIN_TARGET=win32 -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null
	cmake --build $(BUILD)/win32 -j $(JOBS)

build-native:
	cmake -S . -B $(BUILD)/native-asan -DTESSARIN_TARGET=native -DCMAKE_BUILD_TYPE=Debug \
	  -DTESSARIN_SANITIZE=ON >/dev/null
	cmake --build $(BUILD)/native-asan -j $(JOBS)

prefix: deps
	@bash scripts/prefix.sh

run: build prefix
	@bash scripts/run.sh

test: build prefix
	@bash scripts/test.sh

# The Wine benchmarks drive out/Tessarin.exe and the rig of the win64 build in
# the test prefix, so all of them are brought up to date first.
bench: deps build-win64 prefix
	cmake -S . -B $(BUILD)/native-release -DTESSARIN_TARGET=native -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)/native-release -j $(JOBS)
	@bash scripts/bench.sh

soak: deps build-win64 prefix
	@bash scripts/soak.sh $(SOAK_ARGS)

explore: deps build-win64 prefix
	@STEPS="$(STEPS)" SEED="$(SEED)" MINUTES="$(MINUTES)" WORKERS="$(WORKERS)" SHRINK="$(SHRINK)" REPLAY="$(REPLAY)" \
	  bash scripts/explore.sh

# Only the three programs are built for the package.
dist: deps
	cmake -S . -B $(BUILD)/win64 -DTESSARIN_TARGET=win64 -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake >/dev/null
	cmake --build $(BUILD)/win64 -j $(JOBS) --target Tessarin Ostrevax64
	cmake -S . -B $(BUILD)/win32 -DTESSARIN_TARGET=win32 -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null
	cmake --build $(BUILD)/win32 -j $(JOBS) --target Ostreva
	@bash scripts/dist.sh

clean:
	rm -rf build out
