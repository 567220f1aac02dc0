"""Runs every benchmark of bench/: the native kernel, blocked-walk and branch-cache timings, then
each Python script."""
import glob
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.join(os.path.dirname(here), "build")

subprocess.run([os.path.join(build, "bench_kernels")], check=True)
subprocess.run([os.path.join(build, "bench_blocked")], check=True)
subprocess.run([os.path.join(build, "bench_branching")], check=True)
for script in sorted(glob.glob(os.path.join(here, "bench_*.py"))):
    print(f"\n=== {os.path.basename(script)}", flush=True)
    subprocess.run([sys.executable, script], check=True)
