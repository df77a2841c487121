#!/usr/bin/python3
"""Build-time figures, without a full rebuild of the tree.

  build_time.py log BUILD_DIR [--top N]
      Sums the newest run in a build's .ninja_log: wall span, compile minutes (the sum of the
      compile jobs' durations; on a quiet machine that is their CPU time), the Asio pool's share
      and the slowest units. Run it on a build started from an empty build folder.

  build_time.py sample BUILD_DIR [--match REGEX] [--count N] [--jobs J]
      Compiles a sample of translation units from compile_commands.json twice, once as the build
      does (with the precompiled header when the target has one) and once with the header
      parsed in full, and reports the CPU seconds (user + system) and peak memory of each
      compile. Objects go to a scratch folder; the build tree is not touched. Extrapolate from
      the ratio: the sample is the heavy units by default.

  build_time.py ci [--repo DIR] [--ref REF] [--cache DIR] [--keep]
      Clones REF (HEAD) of the repository into a scratch folder and runs its .ci/run there, with
      an empty compiler cache unless --cache names one (a warm cache), and reports the wall
      time, the compile CPU minutes of the clone's build (its .ninja_log), and the test phase
      (ctest's own total). The figures a fresh machine of this size sees.

  build_time.py ccache -- COMMAND...
      Runs COMMAND (a build) with a ccache stats log of its own and reports the hits and misses
      that build made (other builds sharing the cache do not count).
"""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor


def read_ninja_log(path):
    """The entries of the newest ninja run in the log. Ninja appends each run's entries in the
    order they finish, with times counted from that run's start, so a run begins where the end
    times fall back."""
    runs = [{}]
    last_end = -1
    with open(path) as f:
        header = f.readline()
        if not header.startswith("# ninja log"):
            raise SystemExit(f"{path}: not a ninja log")
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 4:
                continue
            start, end, output = int(parts[0]), int(parts[1]), parts[3]
            if end < last_end:
                runs.append({})
            last_end = end
            runs[-1][output] = (start, end)
    return runs[-1]


def cmd_log(args):
    entries = read_ninja_log(os.path.join(args.build_dir, ".ninja_log"))
    objects = {o: (s, e) for o, (s, e) in entries.items() if o.endswith(".o")}
    if not objects:
        raise SystemExit("no compile jobs in the log")
    heavy = {o: v for o, v in objects.items() if "_heavy.dir/" in o or "integration_tests.dir/" in o}
    pch = {o: v for o, v in entries.items() if o.endswith((".gch", ".pch"))}
    span = (max(e for _, e in entries.values()) - min(s for s, _ in entries.values())) / 1000.0

    def minutes(d):
        return sum(e - s for s, e in d.values()) / 60000.0

    print(f"jobs in log        {len(entries)}")
    print(f"wall span          {span / 60:.1f} min")
    print(f"compile jobs       {len(objects)}  {minutes(objects):.1f} min")
    print(f"  Asio pool        {len(heavy)}  {minutes(heavy):.1f} min")
    print(f"  headers (PCH)    {len(pch)}  {minutes(pch):.1f} min")
    top = sorted(objects.items(), key=lambda kv: kv[1][1] - kv[1][0], reverse=True)[: args.top]
    print(f"slowest {len(top)}:")
    for o, (s, e) in top:
        print(f"  {(e - s) / 1000:7.1f} s  {o}")


PCH_FLAG = re.compile(r"cmake_pch\.hxx$")


def strip_pch(argv):
    """The same command without the precompiled header (its -include and -Winvalid-pch)."""
    out = []
    skip = False
    for i, a in enumerate(argv):
        if skip:
            skip = False
            continue
        if a == "-include" and i + 1 < len(argv) and PCH_FLAG.search(argv[i + 1]):
            skip = True
            continue
        if a in ("-Winvalid-pch", "-fpch-preprocess"):
            continue
        out.append(a)
    # Test units get the declarations of their folder names through the header.
    if any(a.startswith("-DPELLACREST_SOURCE_DIR=pellacrest_") for a in out):
        out[1:1] = ["-include", "tests/support/test_paths.hpp"]
    return out


def with_output(argv, obj):
    out = list(argv)
    if "-o" in out:
        out[out.index("-o") + 1] = obj
    # Dependency files would land in the build tree.
    cleaned = []
    skip = False
    for a in out:
        if skip:
            skip = False
            continue
        if a in ("-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-MD", "-MMD"):
            continue
        cleaned.append(a)
    # Never through the cache: the point is the compiler's own cost.
    while cleaned and os.path.basename(cleaned[0]) == "ccache":
        cleaned = cleaned[1:]
    return cleaned


def timed(argv, cwd):
    start = time.monotonic()
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, _, rusage = os.wait4(proc.pid, 0)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    proc.returncode = 0  # reaped above
    wall = time.monotonic() - start
    return rusage.ru_utime + rusage.ru_stime, rusage.ru_maxrss / 1024.0, wall, err


def cmd_sample(args):
    with open(os.path.join(args.build_dir, "compile_commands.json")) as f:
        commands = json.load(f)

    def argv_of(c):
        return shlex.split(c["command"]) if "command" in c else list(c["arguments"])

    def output_of(c):
        argv = argv_of(c)
        return argv[argv.index("-o") + 1] if "-o" in argv else c["file"]

    pick = re.compile(args.match)
    units = [c for c in commands if not c["file"].endswith("cmake_pch.hxx.cxx")]
    chosen = [c for c in units if pick.search(output_of(c))][: args.count]
    if not chosen:
        raise SystemExit("no unit matches")
    headers = {}  # the .gch each target's units include, by its cmake_pch.hxx
    for c in commands:
        if c["file"].endswith("cmake_pch.hxx.cxx"):
            argv = argv_of(c)
            headers[argv[argv.index("-include") + 1]] = c
    scratch = tempfile.mkdtemp(prefix="pellacrest-tu-")

    # Each target's header is built once into the scratch folder (the build tree is not touched).
    built = {}

    def header_for(pch):
        if pch in built:
            return built[pch]
        c = headers[pch]
        folder = os.path.join(scratch, f"pch{len(built)}")
        os.makedirs(folder)
        copy = os.path.join(folder, "cmake_pch.hxx")
        with open(pch) as src, open(copy, "w") as dst:
            dst.write(src.read())
        argv = argv_of(c)
        argv[argv.index("-include") + 1] = copy
        cpu, rss, _, err = timed(with_output(argv, copy + ".gch"), c["directory"])
        if err.strip():
            sys.stderr.write(f"header {pch}:\n{err}\n")
        built[pch] = (copy, cpu, rss)
        return built[pch]

    jobs = []
    for i, c in enumerate(chosen):
        argv = argv_of(c)
        pch = next((a for a in argv if PCH_FLAG.search(a)), None)
        jobs.append((i, c, argv, pch))
    for _, _, _, pch in jobs:
        if pch:
            header_for(pch)

    def run(job):
        i, c, argv, pch = job
        rows = {}
        variants = [("full", strip_pch(argv))]
        if pch:
            with_header = list(argv)
            with_header[with_header.index(pch)] = built[pch][0]
            variants.append(("pch", with_header))
        for mode, cmd in variants:
            obj = os.path.join(scratch, f"{i}-{mode}.o")
            cpu, rss, wall, err = timed(with_output(cmd, obj), c["directory"])
            if err.strip():
                sys.stderr.write(f"{c['file']} ({mode}):\n{err}\n")
            rows[mode] = (cpu, rss)
        return c["file"], rows

    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(run, jobs))

    total = {"pch": 0.0, "full": 0.0}
    print(f"{'unit':56s} {'full s':>7s} {'pch s':>7s} {'full MB':>8s} {'pch MB':>8s}")
    for name, rows in results:
        full = rows["full"]
        pch = rows.get("pch", full)
        total["full"] += full[0]
        total["pch"] += pch[0]
        print(f"{name[-56:]:56s} {full[0]:7.1f} {pch[0]:7.1f} {full[1]:8.0f} {pch[1]:8.0f}")
    for pch, (_, cpu, rss) in built.items():
        print(f"header {os.path.relpath(pch, args.build_dir)[-49:]:49s} {cpu:7.1f} s {rss:8.0f} MB (once per target)")
    saved = 1 - total["pch"] / total["full"] if total["full"] else 0
    print(f"total CPU s: full {total['full']:.0f}, with PCH {total['pch']:.0f} ({saved:.0%} less, headers not counted)")
    subprocess.run(["rm", "-rf", scratch])


def cmd_ci(args):
    """A clean clone's .ci/run, timed by its phases."""
    scratch = tempfile.mkdtemp(prefix="pellacrest-ci-")
    clone = os.path.join(scratch, "clone")
    subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", args.repo, clone], check=True)
    subprocess.run(["git", "-C", clone, "checkout", "--quiet", args.ref], check=True)
    cache = args.cache or os.path.join(scratch, "ccache")
    env = dict(os.environ, CCACHE_DIR=cache)
    log = os.path.join(scratch, "ci.log")
    start = time.monotonic()
    with open(log, "w") as out:
        rc = subprocess.call(["bash", ".ci/run"], cwd=clone, env=env, stdout=out, stderr=subprocess.STDOUT)
    wall = time.monotonic() - start
    with open(log, errors="replace") as f:
        text = f.read()
    objects = {o: v for o, v in read_ninja_log(os.path.join(clone, "build/sanitize/.ninja_log")).items() if o.endswith(".o")}
    compile_min = sum(e - s for s, e in objects.values()) / 60000.0
    tests = re.search(r"Total Test time \(real\) =\s*([0-9.]+) sec", text)
    summary = re.search(r"\d+% tests passed, \d+ tests failed out of \d+", text)
    print(f"cache              {'given ' + args.cache if args.cache else 'empty'}")
    print(f"wall               {wall / 60:.1f} min (exit {rc})")
    print(f"compile            {compile_min:.1f} CPU-min in {len(objects)} units")
    print(f"test phase         {float(tests.group(1)) / 60:.1f} min" if tests else "test phase         (no ctest total)")
    if summary:
        print(f"tests              {summary.group(0)}")
    print(f"log                {log}")
    if not args.keep:
        subprocess.run(["rm", "-rf", clone] + ([] if args.cache else [cache]))
    return rc


def cmd_ccache(args):
    """Runs the build with a stats log of its own, so other builds on the machine do not count."""
    log = tempfile.NamedTemporaryFile(prefix="pellacrest-ccache-", suffix=".log", delete=False).name
    env = dict(os.environ, CCACHE_STATSLOG=log)
    start = time.monotonic()
    rc = subprocess.call(args.command, env=env)
    wall = time.monotonic() - start
    out = subprocess.run(["ccache", "--show-log-stats", "-v"], env=env, capture_output=True, text=True).stdout
    print(f"build {wall / 60:.1f} min wall")
    print(out)
    os.unlink(log)
    return rc


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    lg = sub.add_parser("log")
    lg.add_argument("build_dir")
    lg.add_argument("--top", type=int, default=10)
    sm = sub.add_parser("sample")
    sm.add_argument("build_dir")
    sm.add_argument("--match", default=r"_heavy\.dir/")
    sm.add_argument("--count", type=int, default=8)
    sm.add_argument("--jobs", type=int, default=2)
    ci = sub.add_parser("ci")
    ci.add_argument("--repo", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ci.add_argument("--ref", default="HEAD")
    ci.add_argument("--cache")
    ci.add_argument("--keep", action="store_true")
    cc = sub.add_parser("ccache")
    cc.add_argument("command", nargs=argparse.REMAINDER)
    args = p.parse_args()
    if args.cmd == "log":
        cmd_log(args)
    elif args.cmd == "sample":
        cmd_sample(args)
    elif args.cmd == "ci":
        sys.exit(cmd_ci(args))
    else:
        if args.command and args.command[0] == "--":
            args.command = args.command[1:]
        sys.exit(cmd_ccache(args))


if __name__ == "__main__":
    main()
