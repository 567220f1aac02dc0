"""Property-based fuzz campaign over every public function of the six modules (`make fuzz`).

Hypothesis draws cases (tests/fuzz/cases.py); each runs in a worker process
(tests/fuzz/worker.py) forked from a forkserver that has imported everything once, so a crash or
a hang ends only that worker: it is reported with the case that caused it, and a new worker
takes over. A case fails when a valid call disagrees with the reference, an invalid call returns,
or any call crashes, hangs or fails the harness. Hypothesis then shrinks it, and the smallest
case is printed with the command that replays it.

Cases that can reach an issue-10 fault still listed in OPEN_FAULTS are counted as expected
failures instead. Budget: FUZZ_EXAMPLES examples in all (spread over the families by their
weights), FUZZ_JOBS shards in parallel, FUZZ_SEED for the first shard, and at most FUZZ_SECONDS
per shard (shared by the families like the examples).

    python3 tests/fuzz/campaign.py                    # the budget from the environment
    python3 tests/fuzz/campaign.py --replay "<case>"  # one case, in this process
"""
import argparse
import ast
import json
import multiprocessing
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# issue-10 faults whose fixes have not landed yet: cases reaching them are expected to fail
OPEN_FAULTS = set()
CASE_TIMEOUT = {"interrupt": 60, "fork": 20}
# Under ASan, operator new aborts where the release build throws std::bad_alloc (MemoryError).
ASAN_REFUSALS = ("AddressSanitizer: allocator is out of memory",
                 "AddressSanitizer: requested allocation size")


class Finding(Exception):
    pass


class WorkerPool:
    """One worker at a time, replaced after a crash or a hang."""

    def __init__(self, workdir):
        self.ctx = multiprocessing.get_context("forkserver")
        self.ctx.set_forkserver_preload(["worker"])
        self.workdir = workdir
        self.proc = None
        self.started = 0

    def _start(self):
        import worker
        self.started += 1
        self.stderr = os.path.join(self.workdir, f"worker-{os.getpid()}-{self.started}.err")
        self.conn, child = self.ctx.Pipe()
        self.proc = self.ctx.Process(target=worker.serve, args=(child, self.stderr), daemon=True)
        self.proc.start()
        child.close()
        # the first start imports everything in the forkserver: slow on a busy host, not a hang
        if not self.conn.poll(600) or self.conn.recv() != "ready":
            raise RuntimeError(f"fuzz worker did not start: {self._stderr_tail()}")

    def _stderr_tail(self):
        try:
            with open(self.stderr, errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def _stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.join()
            self.proc = None

    def run(self, case):
        if self.proc is None or not self.proc.is_alive():
            self._start()
        self.conn.send(case)
        timeout = case.get("timeout", CASE_TIMEOUT.get(case["fn"], 30))
        if not self.conn.poll(timeout):
            self._stop()
            return "hang", f"no answer within {timeout} s"
        try:
            return self.conn.recv()
        except (EOFError, ConnectionError):
            self.proc.join(5)
            code = self.proc.exitcode
            tail = self._stderr_tail()
            self._stop()
            if any(m in tail for m in ASAN_REFUSALS):
                return "ok", "refused by ASan's allocator"
            return "crash", f"worker died (exit code {code})\n{tail}"

    def close(self):
        self._stop()


def run_shard(families, total, seconds, seed, shard, workdir):
    """Every family with its share of `total` examples and of `seconds`; returns the tally."""
    from hypothesis import HealthCheck, Phase, given, settings
    from hypothesis import seed as hypothesis_seed

    import cases

    pool = WorkerPool(workdir)
    weight = sum(cases.FAMILIES[f][1] for f in families)
    tally = {"examples": 0, "findings": [], "expected": {}, "outcomes": {}}
    for family in families:
        strategy, w = cases.FAMILIES[family]
        examples = max(1, round(total * w / weight))
        # a family's share of the time budget; past it, hypothesis' remaining examples are skipped
        deadline = time.monotonic() + max(3.0, seconds * w / weight)
        seen = {"last": None, "stop": False}
        start, before = time.monotonic(), tally["examples"]

        @settings(max_examples=examples, deadline=None, database=None, print_blob=False,
                  report_multiple_bugs=False,
                  suppress_health_check=list(HealthCheck),
                  phases=[Phase.generate, Phase.shrink])
        @hypothesis_seed(seed)
        @given(strategy)
        def prop(case):
            if seen["last"] and time.monotonic() > deadline + 30:
                raise Finding()  # enough shrinking: the last real failure is reported
            if seen["stop"] or time.monotonic() > deadline and not seen["last"]:
                return
            tally["examples"] += 1
            status, text = pool.run(case)
            key = f"{family}: {status if status != 'ok' else text}"
            tally["outcomes"][key] = tally["outcomes"].get(key, 0) + 1
            if status == "ok":
                return
            # RESET's default-team regions (fault 9) make a per-shot case slow, never wrong
            open_faults = sorted(f for f in set(case.get("known", [])) & OPEN_FAULTS
                                 if f != 9 or status == "hang")
            if open_faults:
                name = f"fault {','.join(map(str, open_faults))} ({family}, {status})"
                tally["expected"][name] = tally["expected"].get(name, 0) + 1
                return
            if not seen["last"]:
                print(f"fuzz shard {shard}: {family}: {status}: {text[:300]}\n  case: {case!r}",
                      file=sys.stderr, flush=True)
            seen["last"] = (case, status, text)
            if status == "hang":  # shrinking would wait out the timeout at every step
                seen["stop"] = True
                return
            raise Finding(f"{status}: {text}")

        try:
            prop()
            if seen["stop"]:
                raise Finding()
        except Finding:
            case, status, text = seen["last"]
            tally["findings"].append(dict(family=family, status=status, text=text, case=repr(case)))
        except Exception as e:  # a harness or strategy failure stops this family only
            tally["findings"].append(dict(family=family, status="harness", text=repr(e), case=""))
        print(f"fuzz shard {shard}: {family}: {tally['examples'] - before} examples in "
              f"{time.monotonic() - start:.0f} s", file=sys.stderr, flush=True)
    pool.close()
    return tally


def report(tally, seconds):
    print(f"fuzz: {tally['examples']} examples in {seconds:.0f} s")
    for key in sorted(tally["outcomes"]):
        print(f"  {tally['outcomes'][key]:7d}  {key}")
    for name, count in sorted(tally["expected"].items()):
        print(f"  expected (open issue-10 fault): {count} x {name}")
    for f in tally["findings"]:
        print(f"\nFINDING in {f['family']} ({f['status']}): {f['text']}")
        if f["case"]:
            print(f"  replay: PYTHONPATH=build/python /usr/bin/python3 tests/fuzz/campaign.py --replay {json.dumps(f['case'])}")
    return 1 if tally["findings"] else 0


def merge(tallies):
    out = {"examples": 0, "findings": [], "expected": {}, "outcomes": {}}
    for t in tallies:
        out["examples"] += t["examples"]
        out["findings"] += t["findings"]
        for field in ("expected", "outcomes"):
            for k, v in t[field].items():
                out[field][k] = out[field].get(k, 0) + v
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--replay", help="run one printed case in this process")
    parser.add_argument("--shard", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--families", default=os.environ.get("FUZZ_FAMILIES", ""))
    args = parser.parse_args()
    if args.replay:
        import worker
        print(worker.execute(ast.literal_eval(args.replay)))
        return 0

    import cases
    families = [f for f in args.families.split(",") if f] or list(cases.FAMILIES)
    total = int(os.environ.get("FUZZ_EXAMPLES", "2000"))
    jobs = int(os.environ.get("FUZZ_JOBS", "4"))
    seed = int(os.environ.get("FUZZ_SEED", str(int(time.time()))))
    workdir = tempfile.mkdtemp(prefix="fuzz-")
    if args.shard is not None:  # one shard: its tally as JSON on the last line
        seconds = float(os.environ.get("FUZZ_SECONDS", "1e9"))
        tally = run_shard(families, total, seconds, seed + args.shard, args.shard, workdir)
        print(json.dumps(tally))
        return 0

    start = time.monotonic()
    print(f"fuzz: {total} examples, {jobs} shards, seed {seed}, families {','.join(families)}", flush=True)
    # the reference's tiny products need no BLAS threads (and OpenBLAS hangs under OMP_THREAD_LIMIT)
    env = dict(os.environ, FUZZ_EXAMPLES=str(max(1, total // jobs)), FUZZ_SEED=str(seed),
               OPENBLAS_NUM_THREADS="1")
    shards = [subprocess.Popen([sys.executable, __file__, "--shard", str(i), "--families", ",".join(families)],
                               stdout=subprocess.PIPE, text=True, env=env) for i in range(jobs)]
    tallies = []
    for p in shards:
        out, _ = p.communicate()
        lines = out.strip().splitlines()
        if p.returncode != 0 or not lines:
            tallies.append({"examples": 0, "expected": {}, "outcomes": {}, "findings": [
                dict(family="shard", status="harness", text=f"shard exit code {p.returncode}", case="")]})
            continue
        tallies.append(json.loads(lines[-1]))
    return report(merge(tallies), time.monotonic() - start)


if __name__ == "__main__":
    sys.exit(main())
