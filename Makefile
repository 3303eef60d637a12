# Entry points: `make demo` and `make test` (see README). Both install the
# missing Debian packages first, so they work on a fresh Debian 12 machine.

PYTHON := /usr/bin/python3
BUILD := build
VENV := .venv

.PHONY: all setup build demo test test-cpp test-python crash-test fuzz bench format clean

all: build

setup:
	./scripts/setup.sh

$(BUILD)/build.ninja: | setup
	meson setup $(BUILD)

build: setup $(BUILD)/build.ninja
	meson compile -C $(BUILD)

$(VENV)/bin/python: | setup
	$(PYTHON) -m venv --system-site-packages $(VENV)

# Installs the module into a virtualenv the way a user would, then runs the
# quickstart example with it.
demo: setup $(VENV)/bin/python
	$(VENV)/bin/python -m pip install --quiet --no-build-isolation --no-deps --no-index \
		--config-settings builddir=$(BUILD)-wheel .
	cd examples && ../$(VENV)/bin/python quickstart.py

test: build test-cpp test-python

test-cpp:
	meson test -C $(BUILD) --print-errorlogs

test-python:
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) -m pytest -q tests/python

# The killed-writer test of `make test` at ten times as many kills.
crash-test: build
	TESSARYL_KILL_ROUNDS=3000 PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) -m pytest -q \
		tests/python/test_crash_safety.py

# Coverage-guided fuzzing under AddressSanitizer of the record stream reader,
# the JSON parser, the table.dat reader, the data-file readers of the three
# storage-manager families, the TaQL tokenizer, parser and dispatcher and the
# FITS header reader; not part of `make test`. FUZZ_SECONDS per target.
FUZZ_SECONDS ?= 120
fuzz:
	./scripts/setup.sh fuzz
	[ -f $(BUILD)-fuzz/build.ninja ] || CXX=clang++ meson setup $(BUILD)-fuzz \
		-Dfuzz=true -Db_sanitize=address -Db_lundef=false -Dbuildtype=debugoptimized
	meson compile -C $(BUILD)-fuzz fuzz_record_stream fuzz_json fuzz_table_dat fuzz_ssm_file \
		fuzz_ism_file fuzz_tsm_header fuzz_journal fuzz_taql fuzz_fits_header
	mkdir -p $(BUILD)-fuzz/corpus-stream $(BUILD)-fuzz/corpus-json \
		$(BUILD)-fuzz/corpus-table-dat $(BUILD)-fuzz/corpus-ssm-file \
		$(BUILD)-fuzz/corpus-ism-file $(BUILD)-fuzz/corpus-tsm-header $(BUILD)-fuzz/corpus-journal \
		$(BUILD)-fuzz/corpus-taql $(BUILD)-fuzz/corpus-fits-header
	$(BUILD)-fuzz/fuzz_record_stream -max_total_time=$(FUZZ_SECONDS) \
		$(BUILD)-fuzz/corpus-stream tests/fuzz/seeds/stream
	$(BUILD)-fuzz/fuzz_json -max_total_time=$(FUZZ_SECONDS) -dict=tests/fuzz/json.dict \
		$(BUILD)-fuzz/corpus-json tests/fuzz/seeds/json
	$(BUILD)-fuzz/fuzz_table_dat -max_total_time=$(FUZZ_SECONDS) \
		$(BUILD)-fuzz/corpus-table-dat tests/fuzz/seeds/table_dat
	$(BUILD)-fuzz/fuzz_ssm_file -max_total_time=$(FUZZ_SECONDS) \
		$(BUILD)-fuzz/corpus-ssm-file tests/fuzz/seeds/ssm_file
	$(BUILD)-fuzz/fuzz_ism_file -max_total_time=$(FUZZ_SECONDS) \
		$(BUILD)-fuzz/corpus-ism-file tests/fuzz/seeds/ism_file
	$(BUILD)-fuzz/fuzz_tsm_header -max_total_time=$(FUZZ_SECONDS) \
		$(BUILD)-fuzz/corpus-tsm-header tests/fuzz/seeds/tsm_header
	$(BUILD)-fuzz/fuzz_journal -max_total_time=$(FUZZ_SECONDS) \
		$(BUILD)-fuzz/corpus-journal tests/fuzz/seeds/journal
	$(BUILD)-fuzz/fuzz_taql -max_total_time=$(FUZZ_SECONDS) -dict=tests/fuzz/taql.dict \
		$(BUILD)-fuzz/corpus-taql tests/fuzz/seeds/taql
	$(BUILD)-fuzz/fuzz_fits_header -max_total_time=$(FUZZ_SECONDS) \
		$(BUILD)-fuzz/corpus-fits-header tests/fuzz/seeds/fits_header

# Read throughput of StandardStMan, tiled and IncrementalStMan columns against
# memcpy (needs libbenchmark-dev); writes about 2.3 GB of temporary files. Then
# the peak memory of buffering, flushing and rewriting a 10-million-row column;
# then getcol from Python against copying the data file (another 2 GiB); then
# putcol plus flush from Python against ndarray.tofile (another 2 GiB); then
# putcol of a 0.5 and a 2 GB MeasurementSet's DATA in chunks with one flush
# against a flush per chunk (2 GB of scratch and as much spilled); then
# row removals and column edits of 0.5 and 2 GB MeasurementSets against a
# chunked rewrite and tofile (about 8 GB of scratch in the temporary directory);
# then
# every storage layout's getcol, putcol, table creation, threads and memory
# against the file-copy and tofile limits and against h5py (a 128 MiB column),
# and rewriting that column over stored values (whole and a row range) against
# tofile and h5py writing it anew, and where the time of StandardStMan indirect, variable-shape and scalar reads
# goes against h5py reading into new, reused and aligned arrays;
# then TaQL: CALC per statement and COUNT with WHERE on 10 million doubles
# against getcol plus a NumPy mask, UPDATE of a million rows against getcol,
# NumPy and putcol, SELECT with WHERE and ORDERBY on a million
# rows against sqlite3 and NumPy; image getdata against a file copy and FITS
# reading against astropy; tablecopy of a 1 GiB table against cp -r, copies
# of a 0.5 GB MeasurementSet and of a table another process keeps flushing,
# statements naming tables by path (over that MeasurementSet, in a loop, and
# while another process flushes the table), and tablefromascii of a million lines against numpy.loadtxt; last, writing image
# tables against tofile and FITS files against astropy (also of 0.5 and 2 GB
# cubes, with their peak anonymous memory); then linear regridding
# against scipy's map_coordinates.
bench: setup $(BUILD)/build.ninja
	meson compile -C $(BUILD) storage_bench measures_bench flush_memory make_read_table
	meson compile -C $(BUILD)
	./$(BUILD)/storage_bench
	./$(BUILD)/measures_bench
	./$(BUILD)/flush_memory
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/getcol_bench.py $(BUILD)/make_read_table
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/putcol_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/buffered_writes_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/removerows_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/structural_edits_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/slices_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/datapath_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/rewrite_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/ssm_read_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/ms_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/putcol_columns_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/taql_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/taql_reduce_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/update_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/taql_scale_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/select_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/group_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/images_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/tableutil_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/copy_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/statements_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/writable_reads_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/image_write_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/image_cube_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/regrid_bench.py

format:
	find src tests bench examples -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(BUILD)-wheel $(BUILD)-fuzz $(VENV)
