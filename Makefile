# Front door: make deps | make | make run | make test
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_TARGETS = dbf fpt px txt index filter keyexpr
SAMPLE     ?= sample
JOBS       ?= 2

DEBS = cmake ninja-build ccache g++ pkg-config libgtest-dev libbenchmark-dev \
       qt6-base-dev qt6-base-dev-tools qt6-charts-dev libgl-dev \
       libsqlite3-dev sqlite3 libpq-dev postgresql unixodbc-dev unixodbc \
       odbc-mdbtools mdbtools libsqliteodbc odbc-postgresql pxlib-dev libdbd-xbase-perl xvfb xauth \
       clang libclang-rt-14-dev

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
              $(shell command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: all deps build asan fuzz-build fuzz fuzz-smoke run test clean

all: build

deps:
	@missing=$$(for p in $(DEBS); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

build:
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The engine and its tests again under AddressSanitizer + UBSan.
asan:
	@[ -f $(ASAN_BUILD)/build.ninja ] || cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) \
	    -DTRV_ENGINE_ONLY=ON -DTRV_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# libFuzzer targets for the readers of untrusted bytes. `make fuzz` runs each
# for FUZZ_SECONDS (10 minutes by default); `make test` runs them briefly.
fuzz-build:
	@[ -f $(FUZZ_BUILD)/build.ninja ] || CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_FLAGS) -DTRV_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t && \
	  echo "fuzz_$$t: $(FUZZ_SECONDS) s" && \
	  $(FUZZ_BUILD)/bin/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	      -print_final_stats=1 $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t 2>$(FUZZ_BUILD)/fuzz_$$t.log || \
	    { tail -40 $(FUZZ_BUILD)/fuzz_$$t.log; exit 1; }; \
	  grep -E "stat::number_of_executed_units|cov:" $(FUZZ_BUILD)/fuzz_$$t.log | tail -2; \
	done

fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=10

run: deps build
	@[ -f $(SAMPLE)/engine.cfg ] || $(BUILD)/bin/trvtool sample $(SAMPLE)
	TRV_CONFIG=$(CURDIR)/$(SAMPLE)/engine.cfg $(BUILD)/bin/trv40

# The SQL tests need a PostgreSQL server: TRV_PG_CONNINFO names one (.ci/run
# starts it); without it a throwaway server runs for the length of the tests.
PG_DIR ?= /tmp/trv-pg-make-$(shell id -u)
test: deps build asan fuzz-smoke
	@set -e; \
	if [ -z "$$TRV_PG_CONNINFO" ]; then \
	  trap 'tests/engine/sql_pg_server.sh stop $(PG_DIR)' EXIT; \
	  tests/engine/sql_pg_server.sh stop $(PG_DIR); \
	  TRV_PG_CONNINFO=$$(tests/engine/sql_pg_server.sh start $(PG_DIR)); export TRV_PG_CONNINFO; \
	fi; \
	rc=0; \
	(cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)) || rc=1; \
	(cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	    ctest --output-on-failure -j $(JOBS)) || rc=1; \
	exit $$rc

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
