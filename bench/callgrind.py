"""Instructions per call, from valgrind's callgrind: exact on a noisy machine.

Each measurement is a loop of one statement, run three times in one
process: N times to warm up (the interpreter specialises its instructions
on the first runs), then N times, then 2N times. callgrind dumps its
counters at each boundary (at every call of getppid, which nothing else in
these processes calls), so the difference of the last two dumps is exactly
N iterations: start-up, warm-up and the loop's fixed costs cancel. An empty
loop measured the same way is subtracted, leaving the statement alone.

Besides the per-call counts of bench.py's statements, the dumps' call
counts are four checks: that a one-positional call never enters keyword
logic, that a false argument allocates nothing, that remove_spaces makes no
tuple and no name per call, and that a repeated failure builds no new code
record. A check that does not hold fails the run, in either mode. The
counts are then judged against the targets (targets.py): in the full mode a
missed target fails the run too, unless --allow-missed-targets is given; a
quick run's counts are too rough to judge, so it only shows them.

    python bench/callgrind.py [--quick] [--allow-missed-targets] [--jobs N] [--out DIR]

Writes instructions.md and instructions.json to the interpreter's results
directory (bench/results for 3.12, bench/results/X.Y for another; with
--quick, quick/ below it); report.py puts the counts next to the timing
ratios. Function names need the libraries' symbol tables: install the
package with `-C install.strip=false` (the code is the same, only the
symbols are kept).
"""

import argparse
import concurrent.futures
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cases  # noqa: E402
import targets  # noqa: E402

# Iterations per measurement (N; the process runs 4N in all).
FULL_N = {"small": 2000, "large": 4}
QUICK_N = {"small": 50, "large": 1}

MARKER = "getppid"   # libc's; os.getppid is the only caller here

# Allocation entry points, and the constructors of objects a body could make.
ALLOCATORS = re.compile(
    r"^(_?PyObject_(Malloc|Calloc|Realloc)|_?PyMem_(Raw)?(Malloc|Calloc|Realloc)|"
    r"malloc|calloc|realloc|_PyObject_GC_New(Var)?|_PyObject_New(Var)?|PyType_GenericAlloc|"
    r"_PyType_AllocNoTrack|gc_alloc|pymalloc_alloc|allocate_from_new_pool|_PyObject_Malloc)$")
CONSTRUCTORS = re.compile(
    r"^(Py\w+_New\w*|_Py\w+_New\w*|Py\w+_From\w+|_Py\w+_From\w+|PyTuple_Pack|tuple_alloc|"
    r"PyUnicode_Intern\w*|_PyUnicode_Copy|PyTraceBack_Here|PySlice_New|_PyBuildSlice\w*)$")
TUPLE_MAKERS = re.compile(r"^(PyTuple_New|PyTuple_Pack|_PyTuple_FromArray\w*|tuple_alloc|"
                          r"_PyTuple_Resize|PySequence_Tuple)$")
NAME_MAKERS = re.compile(r"^(PyUnicode_\w*(Intern|From|Decode|New)\w*|_PyUnicode_\w*(From|New)\w*|"
                         r"unicode_decode_utf8|_PyUnicode_JoinArray)$")


# The false arguments of the sequence functions, and the one constructor each
# may call for one: process_list must return a new empty list.
FALSE_ARGUMENTS = [(case.name, label) for case in cases.CASES if "false" in cases.sizes(case)
                   for label in ("empty_list", "none")]
FALSE_CONSTRUCTORS = {"process_list": {"PyList_New": 1}}

# The same failure again and again: (label, setup, call, exception caught).
FAILURES = [
    ("reverse_string_subscript", ["from vantrel.textops import reverse_string as f",
                                  "x = 42"], "f(x)", "TypeError"),
    ("reverse_string_binding", ["from vantrel.textops import reverse_string as f"],
     "f()", "TypeError"),
    ("capitalize_words_genexpr", ["from vantrel.textops import capitalize_words as f",
                                  "class Words:",
                                  "    def split(self):",
                                  "        return [1]",
                                  "x = Words()"], "f(x)", "AttributeError"),
]


# --- measurements ------------------------------------------------------------

class Measurement:
    def __init__(self, key, setup, stmt, n, group, heavy=False):
        self.key = key
        self.heavy = heavy        # a large input: worth a process of its own
        self.setup = list(setup)
        self.stmt = stmt if isinstance(stmt, list) else [stmt]
        self.n = n
        self.group = group


def plan(n):
    """Every measurement, in groups that stay together in one process."""
    ms = []
    for case in cases.CASES:
        for size in cases.sizes(case):
            group = f"{case.name}/{size}"
            for variant in cases.variants(size):
                ms.append(Measurement(cases.bench_name(case.name, size, variant),
                                      cases.setup_lines(case, size, variant),
                                      cases.statement(case, variant), n[cases.scale(size)],
                                      group, heavy=cases.is_large(size)))
    for kind in cases.KINDS:
        setup = cases.builtin_setup(kind)
        ms.append(Measurement(cases.builtin_name(kind, "call"), setup, cases.BUILTIN_CALL,
                              n["small"], f"len/{kind}"))
        ms.append(Measurement(cases.builtin_name(kind, "bare"), setup, cases.BUILTIN_BASE,
                              n["small"], f"len/{kind}"))

    # A keyword call beside each positional one.
    for case in cases.CASES:
        setup = cases.setup_lines(case, "small", "vantrel")
        parameter = "text" if case.kind == "text" else "data"
        ms.append(Measurement(f"keyword/{case.name}/positional", setup, f"f({case.arg})",
                              n["small"], "keyword"))
        ms.append(Measurement(f"keyword/{case.name}/keyword", setup,
                              f"f({parameter}={case.arg})", n["small"], "keyword"))

    # False arguments of the sequence functions: None here, the empty list
    # is their "false" case above.
    for case in cases.CASES:
        if "false" not in cases.sizes(case):
            continue
        setup = [f"from vantrel.seqops import {case.name} as f", "d = None"]
        ms.append(Measurement(false_key(case.name, "none"), setup, "f(d)", n["small"], "false"))

    # The same failure again and again.
    for label, setup, call, error in FAILURES:
        stmt = ["try:", f"    {call}", f"except {error}:", "    pass"]
        ms.append(Measurement(f"failure/{label}", setup, stmt, n["small"], "failure"))

    groups = {}
    for m in ms:
        groups.setdefault(m.group, []).append(m)
    return groups


def false_key(name, label):
    """The measurement of `name` on a false argument: "empty_list" or "none"."""
    if label == "empty_list":
        return cases.bench_name(name, "false", "vantrel")
    return f"false/{name}/{label}"


def pack(groups, jobs):
    """Groups into at most `jobs` processes, the heaviest spread first. Each
    process also measures the empty loop once for each N it uses."""
    weight = lambda members: sum(30 if m.heavy else 1 for m in members)
    order = sorted(groups.items(), key=lambda kv: -weight(kv[1]))
    bins = [[] for _ in range(max(1, min(jobs, len(order))))]
    loads = [0] * len(bins)
    for group, members in order:
        i = loads.index(min(loads))
        bins[i].extend(members)
        loads[i] += weight(members)
    processes = {}
    for i, members in enumerate(bins):
        name = f"process{i}"
        for n in sorted({m.n for m in members}):
            members.insert(0, Measurement(f"loop:{name}:{n}", [], "pass", n, name))
        processes[name] = members
    return processes


def script(members):
    """The program one valgrind process runs for a group."""
    out = [
        "import gc, itertools, os, sys",
        f"sys.path.insert(0, {HERE!r})",
        "import cases",
        "gc.disable()",
        "_mark = os.getppid",
        "_repeat = itertools.repeat",
    ]
    for i, m in enumerate(members):
        out.append(f"def _m{i}(n):")
        out += ["    " + line for line in m.setup]
        out.append("    for _ in _repeat(None, n):")
        out += ["        " + line for line in m.stmt]
    # Both measured runs sit between two marks in the same way; nothing else
    # happens between the marks. callgrind books one call of the marker twice
    # in the dump after its first one, so a spare mark comes first.
    out.append("_mark()")
    out.append("for _m, _n, _n2 in ("
               + "".join(f"(_m{i}, {m.n}, {2 * m.n}), " for i, m in enumerate(members)) + "):")
    out.append("    _m(_n); _mark(); _m(_n); _mark(); _m(_n2); _mark()")
    return "\n".join(out) + "\n"


# --- callgrind's output ------------------------------------------------------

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


def callee_totals(dump):
    """callee -> calls within one dump, over all callers."""
    out = {}
    for (_, _, _, callee), (calls, _) in dump.edges.items():
        name = short(callee)
        out[name] = out.get(name, 0) + calls
    return out


def per_call(low, high, n):
    """(high - low) / n for every figure of two dumps: one iteration's share."""
    result = {"total": (high.total - low.total) / n, "exclusive": {}, "edges": {}}
    for key in set(low.exclusive) | set(high.exclusive):
        d = high.exclusive.get(key, 0) - low.exclusive.get(key, 0)
        if d:
            result["exclusive"][key] = d / n
    for key in set(low.edges) | set(high.edges):
        a = low.edges.get(key, [0, 0])
        b = high.edges.get(key, [0, 0])
        if b[0] - a[0] or b[1] - a[1]:
            result["edges"][key] = [(b[0] - a[0]) / n, (b[1] - a[1]) / n]
    return result


def minus(a, b):
    """A measurement's per-call figures less the empty loop's."""
    out = {"total": a["total"] - b["total"], "exclusive": dict(a["exclusive"]), "edges": {}}
    for key, value in b["exclusive"].items():
        out["exclusive"][key] = out["exclusive"].get(key, 0) - value
    for key, value in a["edges"].items():
        out["edges"][key] = list(value)
    for key, value in b["edges"].items():
        edge = out["edges"].setdefault(key, [0, 0])
        edge[0] -= value[0]
        edge[1] -= value[1]
    return out


def is_vantrel(obj):
    return obj is not None and "/vantrel/" in obj and ".so" in obj


def short(name):
    """A C++ symbol without namespaces, argument lists or return type."""
    if name is None:
        return "?"
    name = re.sub(r"'\d+$", "", name)   # callgrind's recursion depth
    name = re.sub(r"vantrel::|frame::|textops::|seqops::|\(anonymous namespace\)::|&", "", name)
    if name.endswith(")") and "(" in name and not name.startswith("0x"):
        depth = 0
        for i in range(len(name) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(name[i], 0)
            if depth == 0:
                name = name[:i]
                break
    if name.startswith("_object* "):
        name = name[len("_object* "):]
    return name.replace(" [clone .cold]", ".cold")


def calls_into(profile, only_from_vantrel=False):
    """callee -> calls per iteration (rounded away from float noise)."""
    out = {}
    for (caller_ob, _, callee_ob, callee), (calls, _) in profile["edges"].items():
        if only_from_vantrel and not is_vantrel(caller_ob):
            continue
        name = short(callee)
        out[name] = out.get(name, 0) + calls
    return {k: round(v, 3) for k, v in out.items() if abs(v) > 1e-6}


# --- running -----------------------------------------------------------------

def run_process(python, group, members, workdir):
    gdir = tempfile.mkdtemp(prefix="group-", dir=workdir)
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


# --- report ------------------------------------------------------------------

def fmt(x, digits=0):
    return f"{x:,.{digits}f}"


def entered_list(calls):
    return ", ".join(f"{name} x{count:g}" for name, count in sorted(calls.items())) or "none"


def verdict(md, key, title, problems):
    """One count check: it holds when nothing is wrong. Its line closes its section."""
    holds = not problems
    md.append(f"**Check: {title}: {'PASS' if holds else 'FAIL'}**"
              + "".join(f"\n- {p}" for p in problems) + "\n")
    return {"check": key, "title": title, "holds": holds, "problems": problems}


def judge_targets(per_call):
    """A row per case and target: vantrel's count against the Python
    function's or the floor's, and whether the bound holds."""
    rows = []
    for case in cases.CASES:
        for size in cases.sizes(case):
            bounds = targets.bounds(case.name, size)
            v = per_call.get(cases.bench_name(case.name, size, "vantrel"))
            for against in ("python", "floor"):
                if against not in bounds:
                    continue
                other = per_call.get(cases.bench_name(case.name, size, against))
                ratio = None if v is None or not other else v / other
                rows.append({"function": case.name, "input": size, "against": against,
                             "ratio": ratio, "bound": bounds[against],
                             "holds": ratio is not None and ratio <= bounds[against]})
    assert rows, "no target rows: the cases or the targets are empty"
    return rows


def describe_target(row):
    ratio = "not measured" if row["ratio"] is None else f"{row['ratio']:.4f}"
    return (f"{row['function']} {row['input']}: vantrel / {row['against']} {ratio}, "
            f"target <= {row['bound']:g}")


def target_table(rows):
    md = ["## Targets\n",
          "vantrel's instructions per call against the Python function's or the floor's, "
          "and the target for it (bench/targets.py). A quick run's counts are rough, so "
          "only the full run judges them.\n",
          "| function | input | against | ratio | target | holds |",
          "|---|---|---|---|---|---|"]
    for row in rows:
        ratio = "" if row["ratio"] is None else f"{row['ratio']:.4f}"
        md.append(f"| {row['function']} | {row['input']} | {row['against']} | {ratio} | "
                  f"<= {row['bound']:g} | {'yes' if row['holds'] else 'NO'} |")
    held = sum(row["holds"] for row in rows)
    md.append(f"\n{held} of {len(rows)} targets hold.\n")
    return md


def summary(verdicts, target_rows, quick):
    """The closing section: each count check, then every missed target."""
    md = ["## Summary\n", "Count checks (they fail the run in either mode):\n"]
    md += [f"- {'PASS' if v['holds'] else 'FAIL'}: {v['title']}"
           + "".join(f"\n  - {p}" for p in v["problems"]) for v in verdicts]
    missed = [row for row in target_rows if not row["holds"]]
    md.append("")
    if quick:
        md.append(f"Targets: not judged in the quick mode ({len(missed)} of {len(target_rows)} "
                  "would be missed by these rough counts).")
    elif missed:
        md.append(f"Targets missed ({len(missed)} of {len(target_rows)}):\n")
        md += [f"- {describe_target(row)}" for row in missed]
    else:
        md.append(f"Targets: all {len(target_rows)} hold.")
    return md


def analyse(results, tm):
    per_call = {}
    for key, r in results.items():
        if "net" in r:
            per_call[key] = r["net"]["total"]
    md = []
    checks = {}
    verdicts = []   # the count checks, in the order of their sections

    # Per-call instructions, vantrel beside the floor.
    # len's overhead is len(x) - x. Part of it is len's own work (the size
    # query and the int), done outside the interpreter's loop; without that
    # part, what is left is the call alone: the stricter reference.
    len_overhead, len_strict = {}, {}
    for kind in cases.KINDS:
        call = results.get(cases.builtin_name(kind, "call"))
        bare = results.get(cases.builtin_name(kind, "bare"))
        if call is None or bare is None:
            continue
        in_loop = sum(ir for (_, fn), ir in call["net"]["exclusive"].items()
                      if fn == "_PyEval_EvalFrameDefault")
        len_overhead[kind] = call["net"]["total"] - bare["net"]["total"]
        len_strict[kind] = in_loop - bare["net"]["total"]
        checks.setdefault("len", {})[kind] = {
            "call": call["net"]["total"], "bare": bare["net"]["total"],
            "overhead": len_overhead[kind], "overhead_without_its_work": len_strict[kind]}

    md.append("## Instructions per call\n")
    md.append("N against 2N calls in one process, the empty loop subtracted. "
              "`overhead / len's` is (vantrel - floor) / (len(x) - x); the strict column "
              "divides by len's overhead without len's own work (below).\n")
    md.append("| function | input | vantrel | Python | floor | vantrel / Python | vantrel / floor "
              "| overhead / len's | overhead / len's, strict |")
    md.append("|---|---|---|---|---|---|---|---|---|")
    for case in cases.CASES:
        for size in cases.sizes(case):
            v, p, f = (per_call.get(cases.bench_name(case.name, size, x)) for x in cases.VARIANTS)
            if v is None:
                continue
            over = strict = ""
            if f is not None and not cases.is_large(size) and case.kind in len_overhead:
                over = f"{(v - f) / len_overhead[case.kind]:.2f}"
                strict = f"{(v - f) / len_strict[case.kind]:.2f}"
            md.append(f"| {case.name} | {size} | {fmt(v)} | {fmt(p)} | "
                      f"{'' if f is None else fmt(f)} | {v / p:.4f} | "
                      f"{'' if f is None else f'{v / f:.4f}'} | {over} | {strict} |")
    md.append("")
    md.append("Inputs: `small`, `large` are ASCII text and lists of ints; `-u` is text of "
              "accented Latin, Greek and CJK words; `-f` lists of floats; `false` the empty "
              "list, for which the floor (the function's work) does not apply.\n")

    for kind, row in checks.get("len", {}).items():
        md.append(f"- `len(x)` on the small {kind}: {fmt(row['call'])} instructions, the bare `x`: "
                  f"{fmt(row['bare'])}; the builtin call's overhead: {fmt(row['overhead'])}, of "
                  f"which {fmt(row['overhead'] - row['overhead_without_its_work'])} are len's "
                  f"own work (the size query and the int, outside the interpreter's loop), "
                  f"leaving {fmt(row['overhead_without_its_work'])} for the call itself.")
    md.append("")

    target_rows = judge_targets(per_call)
    md.extend(target_table(target_rows))

    # Keyword logic.
    rows = []
    md.append("## A one-positional call touches no keyword logic\n")
    md.append("Calls per call into the keyword binding (`BindOneArgument`), and the "
              "instructions of `f(x)` and of `f(text=x)` (`f(data=x)`), small input.\n")
    md.append("| function | Ir f(x) | Ir keyword | BindOneArgument, f(x) | BindOneArgument, keyword | what vantrel's code calls, f(x) |")
    md.append("|---|---|---|---|---|---|")
    for case in cases.CASES:
        pos = results.get(f"keyword/{case.name}/positional")
        kw = results.get(f"keyword/{case.name}/keyword")
        if pos is None:
            continue
        slow = lambda r: sum(c for n, c in calls_into(r["net"]).items() if "BindOneArgument" in n)
        from_v = calls_into(pos["net"], only_from_vantrel=True)
        row = {"positional_ir": pos["net"]["total"], "keyword_ir": kw["net"]["total"],
               "slow_positional": slow(pos), "slow_keyword": slow(kw), "called_by_vantrel": from_v}
        checks.setdefault("keyword", {})[case.name] = row
        md.append(f"| {case.name} | {fmt(row['positional_ir'])} | {fmt(row['keyword_ir'])} | "
                  f"{row['slow_positional']:g} | {row['slow_keyword']:g} | {entered_list(from_v)} |")
    md.append("")
    problems = []
    for case in cases.CASES:
        row = checks.get("keyword", {}).get(case.name)
        if row is None:
            problems.append(f"{case.name}: not measured")
            continue
        if row["slow_positional"] != 0:
            problems.append(f"{case.name}: f(x) enters BindOneArgument "
                            f"x{row['slow_positional']:g} per call")
        if row["slow_keyword"] < 1:
            # Else the check could not see the binding at all.
            problems.append(f"{case.name}: the keyword call does not enter BindOneArgument "
                            "either, so the probe does not see it (stripped symbols?)")
    verdicts.append(verdict(md, "keyword", "a one-positional call touches no keyword logic",
                            problems))

    # False arguments.
    md.append("## A false argument allocates nothing\n")
    md.append("Every C function entered per call (from the call instruction on), the "
              "allocators and object constructors among them, and tracemalloc over "
              "10,000 calls (bytes held after them, and the peak above the start).\n")
    md.append("| call | Ir | functions entered per call | allocators or constructors | tracemalloc held / peak |")
    md.append("|---|---|---|---|---|")
    false_problems = []
    for name, label in FALSE_ARGUMENTS:
        r = results.get(false_key(name, label))
        if r is None:
            false_problems.append(f"{name}/{label}: not measured")
            continue
        entered = calls_into(r["net"])
        makers = {n: c for n, c in entered.items() if ALLOCATORS.match(n) or CONSTRUCTORS.match(n)}
        t = tm.get(f"{name}/{label}", {})
        checks.setdefault("false", {})[f"{name}/{label}"] = {
            "ir": r["net"]["total"], "entered": entered, "allocating": makers, "tracemalloc": t}
        arg = "[]" if label == "empty_list" else "None"
        md.append(f"| {name}({arg}) | {fmt(r['net']['total'])} | {entered_list(entered)} | "
                  f"{entered_list(makers)} | {t.get('held', '?')} / {t.get('peak', '?')} |")
        expected = FALSE_CONSTRUCTORS.get(name, {})
        if makers != expected:
            false_problems.append(f"{name}({arg}): allocates or constructs "
                                  f"{entered_list(makers)}, expected {entered_list(expected)}")
        if t.get("held") != 0:
            false_problems.append(f"{name}({arg}): tracemalloc sees {t.get('held', '?')} bytes "
                                  "held after 10,000 calls")
    md.append("")
    md.append("process_list returns a new empty list for a false argument, as it must: "
              "its `PyList_New` is the one constructor expected there. tracemalloc does "
              "not see the interpreter's free lists (that empty list comes from one), so "
              "the call counts are the evidence and tracemalloc only a second witness.\n")
    verdicts.append(verdict(md, "false", "a false argument allocates nothing", false_problems))

    # remove_spaces: no tuple, no name.
    md.append("## remove_spaces makes no tuple and no name per call\n")
    md.append("Calls per call, small input, into functions that make tuples or strings; "
              "then everything vantrel's code calls.\n")
    md.append("| statement | tuple makers | string makers | what vantrel's code calls |")
    md.append("|---|---|---|---|")
    for variant in ("vantrel", "floor"):
        r = results.get(cases.bench_name("remove_spaces", "small", variant))
        if r is None:
            continue
        entered = calls_into(r["net"])
        tuples = {n: c for n, c in entered.items() if TUPLE_MAKERS.match(n)}
        names = {n: c for n, c in entered.items() if NAME_MAKERS.match(n)}
        from_v = calls_into(r["net"], only_from_vantrel=True) if variant == "vantrel" else {}
        checks.setdefault("remove_spaces", {})[variant] = {
            "tuples": tuples, "strings": names, "called_by_vantrel": from_v, "entered": entered}
        stmt = "remove_spaces(s)" if variant == "vantrel" else 's.replace(" ", "")'
        md.append(f"| `{stmt}` | {entered_list(tuples)} | {entered_list(names)} | "
                  f"{entered_list(from_v) if variant == 'vantrel' else ''} |")
    md.append("")
    methods = checks.get("remove_spaces", {}).get("vantrel", {}).get("entered", {}).get("PyCMethod_New", 0)
    md.append("The string made per call is `replace`'s result, in both rows. The fetch of "
              f"`replace` makes a bound method per call (`PyCMethod_New` x{methods:g}), as "
              "fetching the attribute of a `str` does; the inline expression makes none.\n")
    problems = []
    rows = checks.get("remove_spaces", {})
    if set(rows) != {"vantrel", "floor"}:
        problems.append(f"measured only: {', '.join(sorted(rows)) or 'nothing'}")
    else:
        ours, floor = rows["vantrel"], rows["floor"]
        if ours["tuples"]:
            problems.append(f"remove_spaces(s) makes tuples: {entered_list(ours['tuples'])}")
        if not floor["strings"]:
            # The floor makes its result: if no maker shows, the probe is blind.
            problems.append("the floor shows no string maker, so the probe does not see them")
        if ours["strings"] != floor["strings"]:
            problems.append(f"remove_spaces(s) makes strings {entered_list(ours['strings'])}; "
                            f"the floor, only its result: {entered_list(floor['strings'])}")
    verdicts.append(verdict(md, "remove_spaces", "remove_spaces makes no tuple and no name "
                            "per call", problems))

    # Repeated failures.
    md.append("## A repeated failure builds no new code record\n")
    md.append("`PyCode_NewEmpty` calls in the first N failures (warm-up), the next N, and "
              "the next 2N; then per failure what the entry costs. `PyTraceBack_Here` counts "
              "also the entry that the interpreter adds for the loop's own frame.\n")
    md.append("| failure | N | PyCode_NewEmpty: first N / next N / next 2N | PyFrame_New per failure | PyTraceBack_Here per failure | Ir per failure |")
    md.append("|---|---|---|---|---|---|")
    for key, r in results.items():
        if not key.startswith("failure/"):
            continue
        count = lambda calls: sum(c for n, c in calls.items() if n == "PyCode_NewEmpty")
        entered = calls_into(r["net"])
        row = {"n": r["n"], "code_records": [count(r["warm_calls"]), count(r["low_calls"]),
                                              count(r["high_calls"])],
               "frames": entered.get("PyFrame_New", 0),
               "tracebacks": entered.get("PyTraceBack_Here", 0), "ir": r["net"]["total"]}
        checks.setdefault("failure", {})[key.split("/", 1)[1]] = row
        md.append(f"| {key.split('/', 1)[1]} | {r['n']} | {' / '.join(str(c) for c in row['code_records'])} | "
                  f"{row['frames']:g} | {row['tracebacks']:g} | {fmt(row['ir'])} |")
    md.append("")
    problems = []
    failures = checks.get("failure", {})
    if len(failures) != len(FAILURES):
        problems.append(f"{len(failures)} failures measured, {len(FAILURES)} expected")
    for label, row in failures.items():
        first, later, last = row["code_records"]
        if later or last:
            problems.append(f"{label}: {later} and {last} code records built after the first "
                            f"{row['n']} failures")
        if first < 1:
            # The record is made on the first failure: none seen means a blind probe.
            problems.append(f"{label}: no code record built at all, so the probe does not "
                            "see PyCode_NewEmpty")
    verdicts.append(verdict(md, "failure", "a repeated failure builds no new code record",
                            problems))

    # Where the instructions go.
    md.append("## Where the instructions go\n")
    md.append("Per call: how much of the statement runs outside vantrel's code (the "
              "interpreter's bytecode, its generic call path to vantrel's entry, freeing "
              "the result) and inside it; what vantrel's own code calls, with each "
              "callee's inclusive instructions; where the "
              "thread-state lookups (`__tls_get_addr`) come from; and the exclusive "
              "instructions by function against the floor, largest differences first "
              "(`_PyEval_EvalFrameDefault` is the interpreter's loop). Small inputs, and "
              "large ones where vantrel and the floor differ by more than 0.5%.\n")
    for case in cases.CASES:
        for size in cases.sizes(case):
            v = results.get(cases.bench_name(case.name, size, "vantrel"))
            f = results.get(cases.bench_name(case.name, size, "floor"))
            if v is None or f is None:
                continue
            vt, ft = v["net"]["total"], f["net"]["total"]
            if cases.is_large(size) and abs(vt - ft) <= 0.005 * ft:
                continue
            md.extend(breakdown(case.name, size, v["net"], f["net"]))
    return per_call, checks, verdicts, target_rows, "\n".join(md)


def breakdown(name, size, v, f):
    md = [f"### {name}, {size} input (vantrel {fmt(v['total'])}, floor {fmt(f['total'])})\n"]
    called, inside, tls = {}, 0.0, {}
    for (caller_ob, caller, callee_ob, callee), (calls, ir) in v["edges"].items():
        if is_vantrel(caller_ob) and not is_vantrel(callee_ob):
            entry = called.setdefault(short(callee), [0, 0])
            entry[0] += calls
            entry[1] += ir
        if is_vantrel(callee_ob) and not is_vantrel(caller_ob):
            inside += ir
        if short(callee) == "__tls_get_addr":
            tls[short(caller)] = tls.get(short(caller), 0) + calls
    md.append(f"- outside vantrel's code: {fmt(v['total'] - inside)}; inside it: {fmt(inside)}")
    md.append("- vantrel's code calls: " + (", ".join(
        f"{callee} x{calls:g} ({fmt(ir)})"
        for callee, (calls, ir) in sorted(called.items(), key=lambda kv: -kv[1][1])
        if abs(calls) > 1e-6) or "nothing"))
    md.append("- `__tls_get_addr` per call by caller: " + (", ".join(
        f"{caller} x{calls:.2g}" for caller, calls in sorted(tls.items(), key=lambda kv: -kv[1])
        if calls > 0.005) or "none") + "\n")

    def by_name(profile):
        out = {}
        for (_, fn), ir in profile["exclusive"].items():
            out[short(fn)] = out.get(short(fn), 0) + ir
        return out
    vn, fn_ = by_name(v), by_name(f)
    diffs = sorted(set(vn) | set(fn_), key=lambda k: -abs(vn.get(k, 0) - fn_.get(k, 0)))
    md.append("| function | vantrel | floor | difference |")
    md.append("|---|---|---|---|")
    for k in diffs[:12]:
        a, b = vn.get(k, 0), fn_.get(k, 0)
        if abs(a - b) < 0.5:
            break
        md.append(f"| {k} | {fmt(a)} | {fmt(b)} | {a - b:+,.0f} |")
    md.append("")
    return md




def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="few iterations: proves it runs")
    parser.add_argument("--allow-missed-targets", action="store_true",
                        help="report missed targets but do not fail on them")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--out", help="default: the interpreter's results directory")
    args = parser.parse_args(argv)

    if shutil.which("valgrind") is None:
        sys.exit("valgrind is not installed (apt-get install valgrind)")
    # The measured interpreter, which need not be this one, names its version.
    probe = json.loads(subprocess.run(
        [args.python, "-c", "import json, sys, vantrel.textops as t, vantrel.seqops as s; "
                            "print(json.dumps([t.__file__, s.__file__, list(sys.version_info[:2])]))"],
        capture_output=True, text=True, check=True).stdout)
    libs, version = probe[:2], cases.version_of(probe[2])
    args.out = args.out or cases.results_dir(version, args.quick)
    no_symbols = stripped(libs)
    if no_symbols:
        print("note: stripped, vantrel's own functions show as addresses: "
              + ", ".join(no_symbols) + "\n  (install with -C install.strip=false to name them)",
              file=sys.stderr)

    n = QUICK_N if args.quick else FULL_N
    groups = pack(plan(n), args.jobs)
    workdir = tempfile.mkdtemp(prefix="vantrel-callgrind-")
    results = {}
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = {pool.submit(run_process, args.python, g, ms, workdir): g
                       for g, ms in groups.items()}
            for future in concurrent.futures.as_completed(futures):
                results.update(future.result())
                print(f"measured: {futures[future]}", file=sys.stderr)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    tm = tracemalloc_false(args.python)

    per_call, checks, verdicts, target_rows, md = analyse(results, tm)
    assert len(verdicts) == 4, f"{len(verdicts)} count checks ran, 4 expected"
    valgrind = subprocess.run(["valgrind", "--version"], capture_output=True, text=True).stdout.strip()
    head = ["# vantrel: instruction counts", "",
            f"From `valgrind --tool=callgrind` ({valgrind}), Python {version} "
            f"({args.python}); N = {n}"
            + (" (quick mode: proves the script runs; the figures are not the reference)" if args.quick else "")
            + ".", ""]
    if no_symbols:
        head += ["Stripped libraries: vantrel's own functions appear as addresses.", ""]
    text = "\n".join(head + [md] + summary(verdicts, target_rows, args.quick)) + "\n"
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "instructions.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "instructions.json"), "w") as f:
        json.dump({"quick": args.quick, "python": args.python, "python_version": version,
                   "stripped": no_symbols, "n": n, "per_call": per_call, "checks": checks,
                   "count_checks": verdicts, "targets": target_rows},
                  f, indent=2, sort_keys=True)
    print(text)
    print(f"written: {os.path.join(args.out, 'instructions.md')}, instructions.json")

    failed = [v for v in verdicts if not v["holds"]]
    missed = [row for row in target_rows if not row["holds"]]
    status = 0
    for v in failed:
        print(f"callgrind.py: count check failed: {v['title']}", file=sys.stderr)
        for problem in v["problems"]:
            print(f"  {problem}", file=sys.stderr)
        status = 1
    if missed and not args.quick:
        allowed = args.allow_missed_targets
        print(f"callgrind.py: {len(missed)} of {len(target_rows)} targets missed"
              + (" (allowed by --allow-missed-targets)" if allowed else ""), file=sys.stderr)
        for row in missed:
            print(f"  {describe_target(row)}", file=sys.stderr)
        if not allowed:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
