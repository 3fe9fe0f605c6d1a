"""Running the measurement processes under valgrind, and reading callgrind's dumps."""

import glob
import json
import os
import shutil
import subprocess
import tempfile
import textwrap

from callgrind_plan import script
from callgrind_profile import callee_totals, minus, per_call

MARKER = "getppid"   # libc's; os.getppid is the only caller here


class Dump:
    """One callgrind dump: exclusive cost per function and the call edges."""

    def __init__(self, path):
        self.total = 0
        self.exclusive = {}   # (object, function) -> Ir
        self.edges = {}       # (caller object, caller, callee object, callee) -> [calls, Ir]
        ob = fn = cob = cfn = None
        after_calls = None
        with open(path, errors="replace") as f:
            for line in f:
                c = line[0]
                if c.isdigit() or c in "+-*":
                    cost = int(line.split()[1]) if len(line.split()) > 1 else 0
                    if after_calls is not None:
                        edge = self.edges.setdefault((ob, fn, cob or ob, cfn), [0, 0])
                        edge[0] += after_calls
                        edge[1] += cost
                        after_calls = None
                        cob = None
                    else:
                        key = (ob, fn)
                        self.exclusive[key] = self.exclusive.get(key, 0) + cost
                    continue
                if line.startswith("fn="):
                    fn = line[3:].rstrip("\n")
                elif line.startswith("ob="):
                    ob = line[3:].rstrip("\n")
                elif line.startswith("cob="):
                    cob = line[4:].rstrip("\n")
                elif line.startswith("cfn="):
                    cfn = line[4:].rstrip("\n")
                elif line.startswith("calls="):
                    after_calls = int(line[6:].split()[0])
                elif line.startswith(("summary:", "totals:")):
                    self.total = int(line.split()[1])


def run_process(python, group, members, workdir):
    """Every member's figures from one valgrind process: per call, and net of
    the empty loop of the same N."""
    gdir = tempfile.mkdtemp(prefix="group-", dir=workdir)
    dumps = run_valgrind(python, group, members, gdir)
    results = {}
    for i, m in enumerate(members):
        warm, low, high = (Dump(dumps[3 * i + k]) for k in (2, 3, 4))
        results[m.key] = {"profile": per_call(low, high, m.n),
                          "warm_calls": callee_totals(warm),
                          "low_calls": callee_totals(low),
                          "high_calls": callee_totals(high),
                          "n": m.n}
    loops = {m.n: results[m.key]["profile"] for m in members if m.key.startswith("loop:")}
    for m in members:
        if not m.key.startswith("loop:"):
            results[m.key]["net"] = minus(results[m.key]["profile"], loops[m.n])
    shutil.rmtree(gdir, ignore_errors=True)
    return results


def run_valgrind(python, group, members, gdir):
    """Runs the group's program under callgrind in gdir: dump number -> path."""
    path = os.path.join(gdir, "measure.py")
    with open(path, "w") as f:
        f.write(script(members))
    out = os.path.join(gdir, "cg.%p")
    cmd = ["valgrind", "--tool=callgrind", f"--dump-before={MARKER}",
           "--compress-strings=no", "--compress-pos=no", f"--callgrind-out-file={out}",
           python, path]
    env = dict(os.environ, PYTHONHASHSEED="0")
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=env, cwd=gdir)
    if proc.returncode != 0:
        raise RuntimeError(f"{group}: valgrind failed\n{proc.stderr[-3000:]}")
    dumps = {}
    for p in glob.glob(os.path.join(gdir, "cg.*.*")):
        suffix = p.rsplit(".", 1)[1]
        if suffix.isdigit():
            dumps[int(suffix)] = p
    needed = 3 * len(members) + 1
    if len(dumps) != needed:
        raise RuntimeError(f"{group}: {len(dumps)} dumps, {needed} expected "
                           f"(is {MARKER} called elsewhere, or missing?)")
    return dumps


def stripped(paths):
    """The libraries whose symbol tables were stripped."""
    out = []
    for p in paths:
        try:
            sections = subprocess.run(["readelf", "-S", "-W", p], capture_output=True,
                                      text=True).stdout
        except FileNotFoundError:
            return []
        if ".symtab" not in sections:
            out.append(p)
    return out


def tracemalloc_false(python):
    """Bytes still held, and the peak above the start, over many false calls."""
    code = textwrap.dedent("""
        import itertools, json, tracemalloc
        from vantrel import seqops
        out = {}
        for name in ("process_list", "find_max_min", "calculate_average"):
            f = getattr(seqops, name)
            for label, d in (("empty_list", []), ("none", None)):
                for _ in itertools.repeat(None, 100):
                    f(d)
                calls = itertools.repeat(None, 10000)  # made before tracing starts
                tracemalloc.start()
                start = tracemalloc.get_traced_memory()[0]
                tracemalloc.reset_peak()
                for _ in calls:
                    f(d)
                now, peak = tracemalloc.get_traced_memory()
                tracemalloc.stop()
                out[f"{name}/{label}"] = {"held": now - start, "peak": peak - start}
        print(json.dumps(out))
    """)
    proc = subprocess.run([python, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONHASHSEED="0"))
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr)
    return json.loads(proc.stdout)
