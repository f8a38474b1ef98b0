# make run    build everything and run the service on http://localhost:8080/ (Ctrl-C stops it)
# make test   build with sanitizers and run every test against private MariaDB and Redis
# make test-tsan  the HTTP, ingest and dashboard tests and the server under the thread sanitizer
# make bench  HTTP throughput against nginx, and resident memory with 1,000 connections
# make soak   30 minutes (SOAK_MINUTES) of mixed load on the release server, memory sampled each minute
# make fuzz   build the fuzz targets with clang and run each FUZZ_RUNS times (default 10,000,000)
# make install  the release executable, a configuration and a systemd unit under PREFIX (DESTDIR honoured)
# make stop   stop the MariaDB and Redis that `make run` started
# make clean  remove the build trees and the built console (local data in .run/ stays)

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
.ONESHELL:
.DELETE_ON_ERROR:
MAKEFLAGS += --no-print-directory

JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
FUZZ_DIR := build/fuzz
FUZZ_RUNS ?= 10000000
# Target name and the longest input it is given.
FUZZ_TARGETS := batch:16384 heartbeat:4200 multipart:16384 jwt:4096 static_path:1024 config:8192 \
  http_head:20000
TSAN_DIR := build/tsan
# Tests under the thread sanitizer: those of the HTTP engine, ingest and the dashboard (its
# rollups too), and the server's own process test (its listener, TLS, shutdown and body memory
# over real sockets).
TSAN_NAMES := http*_test.cpp ingest*_test.cpp dashboard*_test.cpp rollup*_test.cpp
TSAN_TARGETS := vardelle-server process_server_process_test $(foreach d,unit integration process,\
  $(patsubst tests/$(d)/%.cpp,$(d)_%,$(wildcard $(addprefix tests/$(d)/,$(TSAN_NAMES)))))
TSAN_TESTS := ^(unit|integration|process)_(http|ingest|dashboard|rollup)[a-z_]*_test[.]|^process_server_process_test[.]
CONFIG := configs/config.yaml
SECRETS := .run/secrets.env

WEB_SOURCES := $(shell find web/src -type f 2>/dev/null) web/index.html web/vite.config.js \
  web/package.json web/package-lock.json

# make install: where the files go. SERVER_BIN given on the command line installs that
# executable instead of building the release one.
PREFIX ?= /usr/local
DESTDIR ?=
BINDIR ?= $(PREFIX)/bin
SYSCONFDIR ?= $(PREFIX)/etc
UNITDIR ?= $(PREFIX)/lib/systemd/system
ifeq ($(origin SERVER_BIN),undefined)
SERVER_BIN := $(RELEASE_DIR)/vardelle-server
INSTALL_BUILD := release
endif

.PHONY: run test test-tsan bench soak fuzz stop clean deps console release install

deps:
	@scripts/install-deps

# Rebuilt only when a console source changed; CMake embeds web/dist into the executable.
web/dist/index.html: $(WEB_SOURCES) | deps
	@echo "== console: npm run build"
	cd web && npm run build --silent

console: web/dist/index.html

release: console
	@echo "== server: $(RELEASE_DIR) (RelWithDebInfo)"
	mkdir -p $(RELEASE_DIR)
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDELLE_TESTS=OFF \
	  -DVARDELLE_BENCH=ON -DBoost_NO_WARN_NEW_VERSIONS=ON >$(RELEASE_DIR)/configure.log 2>&1 ||
	  { cat $(RELEASE_DIR)/configure.log; exit 1; }
	cmake --build $(RELEASE_DIR) -j$(JOBS) --target vardelle-server

run: release
	@scripts/local-services start run
	umask 077
	generated=0
	if [[ ! -s $(SECRETS) ]]; then
	  # bcrypt-safe alphanumerics; drawn again until upper, lower and digit all occur.
	  while :; do
	    password="$$(openssl rand -base64 48 | tr -dc 'A-Za-z0-9' | head -c 16)"
	    [[ $${#password} -eq 16 && $$password =~ [A-Z] && $$password =~ [a-z] && $$password =~ [0-9] ]] && break
	  done
	  {
	    echo "export JWT_SECRET=$$(openssl rand -hex 32)"
	    echo "export INIT_ADMIN_PASSWORD=$$password"
	    echo "export INGEST_APP_KEY=$$(openssl rand -hex 24)"
	  } >$(SECRETS).tmp
	  mv -f $(SECRETS).tmp $(SECRETS)
	  generated=1
	fi
	chmod 600 $(SECRETS)
	source .run/run/env
	source $(SECRETS)
	# DATETIME columns are written in the process's local zone: make it the business zone.
	if [[ -z "$${TZ:-}" ]]; then
	  export TZ="$$(awk '/^server:/ {s=1; next} /^[^ #]/ {s=0} s && $$1 == "timezone:" {gsub(/"/, "", $$2); print $$2; exit}' $(CONFIG))"
	fi
	phone="$${INIT_ADMIN_PHONE:-$$(awk '/^init_admin:/ {s=1; next} /^[^ #]/ {s=0} s && $$1 == "phone:" {gsub(/"/, "", $$2); print $$2; exit}' $(CONFIG))}"
	echo
	echo "Console: http://localhost:$${SERVER_PORT:-8080}/"
	if [[ $$generated -eq 1 ]]; then
	  echo "Log in:  phone $$phone, password $$INIT_ADMIN_PASSWORD"
	  echo "         (kept in $(SECRETS), with the JWT secret and the ingest app key)"
	else
	  echo "Log in:  phone $$phone; the password is INIT_ADMIN_PASSWORD in $(SECRETS)"
	fi
	echo "Ctrl-C stops the server; \`make stop\` stops MariaDB and Redis."
	echo
	exec $(RELEASE_DIR)/vardelle-server -config $(CONFIG)

# Services that were already running (someone's session) are left running.
define TEST_SERVICES
started=0
if ! scripts/local-services status test >/dev/null 2>&1; then started=1; fi
trap 'if [[ $$started -eq 1 ]]; then scripts/local-services stop test; fi' EXIT
scripts/local-services start test
source .run/test/env
endef

test: console
	@echo "== tests: $(TEST_DIR) (sanitizers, warnings as errors)"
	# Folders of src/ depend one way; checked before the build, the check itself first.
	scripts/check-includes --self-test
	scripts/check-includes
	# The API description against the OpenAPI schema (its routes are checked by a test).
	node tools/openapi/validate.mjs --self-test docs/openapi.yaml
	mkdir -p $(TEST_DIR)
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DVARDELLE_SANITIZE=ON -DVARDELLE_WERROR=ON \
	  -DBoost_NO_WARN_NEW_VERSIONS=ON >$(TEST_DIR)/configure.log 2>&1 ||
	  { cat $(TEST_DIR)/configure.log; exit 1; }
	cmake --build $(TEST_DIR) -j$(JOBS)
	$(TEST_SERVICES)
	failed=0
	(cd $(TEST_DIR) && ctest --output-on-failure -j$(JOBS)) 2>&1 | tee $(TEST_DIR)/ctest.log ||
	  failed=1
	# "95% tests passed, 2 tests failed out of 40"
	read -r n_pass n_fail < <(awk '/tests passed, .* tests failed out of/ { print $$9 - $$4, $$4 }
	  END { if (NR == 0) print 0, 0 }' $(TEST_DIR)/ctest.log | tail -n 1) || true
	if node -e 'process.exit(require("./web/package.json").scripts?.test ? 0 : 1)'; then
	  echo "== console tests: npm test"
	  (cd web && npm test --silent) 2>&1 | tee $(TEST_DIR)/web-test.log || failed=1
	  # "Tests  1 failed | 7 passed (8)"
	  read -r w_pass w_fail < <(sed 's/\[[0-9;]*m//g' $(TEST_DIR)/web-test.log | awk '
	    $$1 == "Tests" { for (i = 2; i < NF; i++) { if ($$(i + 1) == "passed") p = $$i; if ($$(i + 1) == "failed") f = $$i } }
	    END { print p + 0, f + 0 }') || true
	  n_pass=$$(( $${n_pass:-0} + $${w_pass:-0} ))
	  n_fail=$$(( $${n_fail:-0} + $${w_fail:-0} ))
	fi
	echo "== console browser tests: tests/e2e (Chromium against $(TEST_DIR)/vardelle-server)"
	VARDELLE_SERVER=$(TEST_DIR)/vardelle-server node tests/e2e/run.mjs 2>&1 | tee $(TEST_DIR)/e2e.log || failed=1
	# "e2e: 9 passed, 1 failed"
	read -r e_pass e_fail < <(awk '$$1 == "e2e:" && $$3 == "passed," { p = $$2; f = $$4 } END { print p + 0, f + 0 }' \
	  $(TEST_DIR)/e2e.log) || true
	n_pass=$$(( $${n_pass:-0} + $${e_pass:-0} ))
	n_fail=$$(( $${n_fail:-0} + $${e_fail:-0} ))
	if [[ $$started -eq 1 ]]; then scripts/local-services stop test; fi
	trap - EXIT
	echo "tests: $${n_pass:-0} passed, $${n_fail:-0} failed"
	if [[ $$failed -ne 0 ]]; then echo "make test: FAILED"; exit 1; fi

# Each target runs on a scratch copy of its seed corpus (new inputs stay out of the repo); a
# crash of this run leaves its input in $(FUZZ_DIR)/crashes/<target>/.
fuzz: deps
	@echo "== fuzz: $(FUZZ_DIR) (clang++, libFuzzer, ASan and UBSan), $(FUZZ_RUNS) runs per target"
	mkdir -p $(FUZZ_DIR)
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
	  -DVARDELLE_FUZZ=ON -DVARDELLE_TESTS=OFF -DVARDELLE_WEB_DIST=$(CURDIR)/$(FUZZ_DIR)/no-console \
	  -DBoost_NO_WARN_NEW_VERSIONS=ON >$(FUZZ_DIR)/configure.log 2>&1 ||
	  { cat $(FUZZ_DIR)/configure.log; exit 1; }
	cmake --build $(FUZZ_DIR) -j$(JOBS) --target $(foreach t,$(FUZZ_TARGETS),$(firstword $(subst :, ,$(t)))_fuzz)
	crashed=0
	summary=""
	for entry in $(FUZZ_TARGETS); do
	  name="$${entry%%:*}"
	  max_len="$${entry##*:}"
	  work="$(FUZZ_DIR)/work/$$name"
	  crashes="$(FUZZ_DIR)/crashes/$$name"
	  rm -rf "$$work" "$$crashes"
	  mkdir -p "$$work/corpus" "$$crashes"
	  cp fuzz/corpus/$$name/* "$$work/corpus/"
	  echo "== fuzz $$name: $(FUZZ_RUNS) runs (log: $$work/fuzz.log)"
	  status=0
	  "$(FUZZ_DIR)/fuzz/$${name}_fuzz" -runs=$(FUZZ_RUNS) -max_len=$$max_len -rss_limit_mb=2048 \
	    -timeout=25 -print_final_stats=1 -artifact_prefix="$$crashes/" "$$work/corpus" \
	    >"$$work/fuzz.log" 2>&1 || status=$$?
	  runs="$$(awk '/^stat::number_of_executed_units:/ { print $$2 }' "$$work/fuzz.log" | tail -n 1)"
	  found="$$(find "$$crashes" -type f | wc -l)"
	  if [[ $$status -ne 0 && $$found -eq 0 ]]; then
	    tail -n 30 "$$work/fuzz.log"
	    found=1
	  fi
	  if [[ $$found -ne 0 ]]; then crashed=1; grep -m 1 -E '^==[0-9]+==ERROR|check failed|runtime error' "$$work/fuzz.log" || true; fi
	  summary+="$$(printf '%-12s runs %-10s crashes %s' "$$name" "$${runs:-0}" "$$found")"$$'\n'
	done
	echo "== fuzz summary"
	printf '%s' "$$summary"
	if [[ $$crashed -ne 0 ]]; then echo "make fuzz: crashes found (inputs in $(FUZZ_DIR)/crashes/)"; exit 1; fi

# Reports inside uninstrumented libraries are suppressed in tests/tsan.supp, each with its reason.
test-tsan: console
	@echo "== thread sanitizer: $(TSAN_DIR)"
	mkdir -p $(TSAN_DIR)
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DVARDELLE_TSAN=ON -DVARDELLE_WERROR=ON \
	  -DBoost_NO_WARN_NEW_VERSIONS=ON >$(TSAN_DIR)/configure.log 2>&1 ||
	  { cat $(TSAN_DIR)/configure.log; exit 1; }
	cmake --build $(TSAN_DIR) -j$(JOBS) --target $(TSAN_TARGETS)
	$(TEST_SERVICES)
	# Reports go to files, one per process: a server that a test starts reports there too.
	rm -rf $(TSAN_DIR)/reports
	mkdir -p $(TSAN_DIR)/reports
	export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 \
	  suppressions=$(CURDIR)/tests/tsan.supp log_path=$(CURDIR)/$(TSAN_DIR)/reports/tsan"
	failed=0
	(cd $(TSAN_DIR) && ctest --output-on-failure -j$(JOBS) -R '$(TSAN_TESTS)') \
	  2>&1 | tee $(TSAN_DIR)/ctest.log || failed=1
	if compgen -G '$(TSAN_DIR)/reports/tsan.*' >/dev/null; then
	  cat $(TSAN_DIR)/reports/tsan.*
	  echo "thread sanitizer reports: $$(ls $(TSAN_DIR)/reports | wc -l) (in $(TSAN_DIR)/reports)"
	  failed=1
	fi
	if [[ $$started -eq 1 ]]; then scripts/local-services stop test; fi
	trap - EXIT
	if [[ $$failed -ne 0 ]]; then echo "make test-tsan: FAILED"; exit 1; fi
	echo "make test-tsan: no reports"

bench: release
	@cmake --build $(RELEASE_DIR) -j$(JOBS) --target vardelle-bench-hold bench_desk_bench
	bench/http/run.sh
	bench/ingest/run.sh
	bench/reports/run.sh
	bench/desk/run.sh
	bench/attack/run.sh

# The configuration and the secrets file are the operator's once installed: never replaced.
install: $(INSTALL_BUILD)
	@echo "== install: $(DESTDIR)$(PREFIX)"
	confdir="$(SYSCONFDIR)/vardelle"
	install -d -m 755 "$(DESTDIR)$(BINDIR)" "$(DESTDIR)$$confdir" "$(DESTDIR)$(UNITDIR)"
	install -m 755 "$(SERVER_BIN)" "$(DESTDIR)$(BINDIR)/vardelle-server"
	sed -e "s|@BINDIR@|$(BINDIR)|g" -e "s|@CONFDIR@|$$confdir|g" configs/service/vardelle.service.in \
	  >"$(DESTDIR)$(UNITDIR)/vardelle.service.tmp"
	chmod 644 "$(DESTDIR)$(UNITDIR)/vardelle.service.tmp"
	mv -f "$(DESTDIR)$(UNITDIR)/vardelle.service.tmp" "$(DESTDIR)$(UNITDIR)/vardelle.service"
	for f in config.yaml:644 secrets.env:600; do
	  name="$${f%%:*}"
	  if [[ -e "$(DESTDIR)$$confdir/$$name" ]]; then
	    echo "kept $(DESTDIR)$$confdir/$$name (the new one is configs/service/$$name)"
	  else
	    install -m "$${f##*:}" "configs/service/$$name" "$(DESTDIR)$$confdir/$$name"
	  fi
	done
	echo "installed $(DESTDIR)$(BINDIR)/vardelle-server, $(DESTDIR)$(UNITDIR)/vardelle.service"
	echo "next: fill in $$confdir/secrets.env and config.yaml, then"
	echo "      systemctl daemon-reload && systemctl enable --now vardelle"

soak: release
	bench/soak/run.sh

stop:
	@scripts/local-services stop run

clean:
	@rm -rf build web/dist
