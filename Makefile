# Set-up, build, run and test on a Debian machine.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
EXAMPLE ?= examples/rutile/rutile.orva

# Debian packages the build and the tests need.
PACKAGES = cmake g++ make libfftw3-dev libopenblas-openmp-dev liblapack-dev \
           libgtest-dev libbenchmark-dev python3-numpy python3-cctbx python3-gemmi

# and those of the fuzz harnesses (clang's libFuzzer and sanitizers).
FUZZ_PACKAGES = clang libclang-rt-14-dev libomp-dev
FUZZ_SECONDS ?= 30

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps fuzz-deps build run test bench fuzz clean

# Installs the Debian packages of the list that are missing.
define install
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing </dev/null; \
	fi
endef

deps:
	$(call install,$(PACKAGES))

fuzz-deps: deps
	$(call install,$(FUZZ_PACKAGES))

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@echo "== orva $(EXAMPLE)"
	cd $(dir $(EXAMPLE)) && $(CURDIR)/$(BUILD)/bin/orva $(notdir $(EXAMPLE)) </dev/null
	@echo "== results next to the data set in $(dir $(EXAMPLE)):"
	@ls -l $(dir $(EXAMPLE))

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	bench/run.sh $(BUILD)

# Every reader's fuzz harness for FUZZ_SECONDS on the seeds from the fixtures.
fuzz: fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)
	tests/fuzz/run.sh $(FUZZ_SECONDS) build-fuzz

clean:
	rm -rf $(BUILD) build-asan build-fuzz
