"""What the benchmarks share: the peak anonymous memory of a child process
(RssAnon sampled from /proc/<pid>/status), the child protocol that measures
it above a baseline, and the per-size driver of the benchmarks that run
their cases over one MeasurementSet made by structural_edits_bench.py."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SAMPLE_SECONDS = 0.005


def rss_anon(pid="self"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no RssAnon")


class Sampler(threading.Thread):
    """Polls a child's RssAnon every 5 ms; keeps the peak while armed and,
    given a `limit`, kills the child (by its pid) when it passes it."""

    def __init__(self, pid, limit=None):
        super().__init__(daemon=True)
        self.pid, self.limit = pid, limit
        self.armed, self.stop, self.peak, self.killed = False, False, 0, False

    def run(self):
        while not self.stop:
            try:
                rss = rss_anon(self.pid)
            except (OSError, RuntimeError):
                return
            if self.armed:
                self.peak = max(self.peak, rss)
            if self.limit is not None and rss > self.limit and not self.killed:
                self.killed = True
                os.kill(self.pid, signal.SIGKILL)
            time.sleep(SAMPLE_SECONDS)


def report_open(**info):
    """In a child: tells the parent its RssAnon now (the baseline), with
    `info`, and waits for the parent's go."""
    print("OPEN " + json.dumps(dict(info, rss=rss_anon())), flush=True)
    if sys.stdin.readline().strip() != "GO":
        sys.exit("no go from the parent")


def report_done(**info):
    print("DONE " + json.dumps(info), flush=True)


def measure_child(label, argv, **popen):
    """Runs `argv`, a child that calls report_open before its timed part and
    report_done after it; returns (the DONE record, peak RssAnon above the
    baseline in bytes). Raises RuntimeError, naming `label`, when the child
    fails."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            **popen)
    try:
        line = proc.stdout.readline()
        if not line.startswith("OPEN "):
            raise RuntimeError(f"{label}: {line!r}")
        base = json.loads(line[5:])["rss"]
        sampler = Sampler(proc.pid)
        sampler.peak, sampler.armed = base, True
        sampler.start()
        proc.stdin.write("GO\n")
        proc.stdin.flush()
        line = proc.stdout.readline()
        sampler.stop = True
        sampler.join()
        proc.wait()
        if not line.startswith("DONE ") or proc.returncode != 0:
            raise RuntimeError(f"{label}: {line!r}, exit {proc.returncode}")
        return json.loads(line[5:]), sampler.peak - base
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def each_case_on_ms(gb, args, prefix, names, run):
    """Makes one MeasurementSet of `gb` GB of data (structural_edits_bench's
    table) in a scratch directory under args.scratch, and for each name in
    `names` calls run(name, source, work) with an empty work directory,
    deleted after the call. Returns {name: result}, or None when the table
    could not be made. Every scratch file is gone on return."""
    import structural_edits_bench as ms

    nrow = int(gb * 1e9 / ms.ROW_BYTES)
    root = tempfile.mkdtemp(prefix=prefix, dir=args.scratch)
    results = {}
    try:
        source = os.path.join(root, "source.ms")
        start = time.perf_counter()
        made = subprocess.run([sys.executable, ms.__file__, "--make", source, str(nrow)],
                              cwd=os.path.dirname(os.path.abspath(__file__)),
                              capture_output=True, text=True)
        if made.returncode != 0:
            print(f"making the table failed:\n{made.stderr[-2000:]}")
            return None
        ms.sync_tree(source)
        print(f"\n## {gb:g} GB: {nrow} rows, main table {ms.du(source) / 2**20:.0f} MiB on "
              f"disk, made in {time.perf_counter() - start:.0f} s\n", flush=True)
        for name in names:
            work = os.path.join(root, name)
            os.mkdir(work)
            r = run(name, source, work)
            results[name] = r
            shutil.rmtree(work, ignore_errors=True)
            state = r.get("error") or f"{r['seconds']:.2f} s, {r['peak'] / 2**20:.0f} MiB"
            print(f"- {name}: {state}", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return results
