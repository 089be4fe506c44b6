# Set-up, build, run and test on a Debian machine.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
EXAMPLE ?= examples/rutile/rutile.orva

# Debian packages the build and the tests need (locales: the source of the
# Turkish locale, which the tests compile when the machine lacks it).
PACKAGES = cmake g++ make libfftw3-dev libopenblas-openmp-dev liblapack-dev \
           libgtest-dev libbenchmark-dev python3-numpy python3-cctbx python3-gemmi locales

# and those of the fuzz harnesses (clang's libFuzzer and sanitizers).
FUZZ_PACKAGES = clang libclang-rt-14-dev libomp-dev
FUZZ_SECONDS ?= 30

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Seconds to wait while another install holds the package manager's lock.
APT_LOCK_WAIT ?= 600

.PHONY: deps fuzz-deps build run test bench fuzz clean

# Installs the Debian packages of the list that are missing. apt-get fails
# at once on a lock that another install holds (the update's lock too): it
# is tried again every 5 s for APT_LOCK_WAIT seconds, then its error stands.
define install
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  apt_get() { \
	    log=$$(mktemp); waited=0; \
	    while ! $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get -qq "$$@" </dev/null >"$$log" 2>&1; do \
	      if ! grep -q "Could not get lock" "$$log" || [ $$waited -ge $(APT_LOCK_WAIT) ]; then cat "$$log"; rm -f "$$log"; return 1; fi; \
	      [ $$waited -eq 0 ] && echo "Another install holds the package manager's lock: waiting up to $(APT_LOCK_WAIT) s."; \
	      sleep 5; waited=$$((waited + 5)); \
	    done; \
	    cat "$$log"; rm -f "$$log"; \
	  }; \
	  apt_get update && apt_get install -y --no-install-recommends $$missing; \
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
