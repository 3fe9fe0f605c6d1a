"""instructions.md and instructions.json: the per-call counts, the targets,
the four count checks and where the instructions go, in that order."""

import json
import os

import cases
import targets
from callgrind_checks import entered_list, false_call
from callgrind_plan import FALSE_ARGUMENTS
from callgrind_profile import exclusive_by_name, split_at_entry


def fmt(x, digits=0):
    return f"{x:,.{digits}f}"


def document(head, per_call, len_rows, target_rows, checks, results, quick):
    """The whole markdown text: the head's lines, every section, the summary."""
    md = instructions_section(per_call, len_rows) + target_table(target_rows)
    for check in checks:
        md += CHECK_SECTIONS[check["check"]](check["rows"]) + [verdict_line(check)]
    md += where_the_instructions_go(results)
    return "\n".join(head + ["\n".join(md)] + summary(verdicts(checks), target_rows, quick)) + "\n"


def head(valgrind, version, python, n, quick, no_symbols):
    """The title and how the counts were made."""
    lines = ["# vantrel: instruction counts", "",
             f"From `valgrind --tool=callgrind` ({valgrind}), Python {version} "
             f"({python}); N = {n}"
             + (" (quick mode: proves the script runs; the figures are not the reference)" if quick else "")
             + ".", ""]
    if no_symbols:
        lines += ["Stripped libraries: vantrel's own functions appear as addresses.", ""]
    return lines


def verdicts(checks):
    """The count checks as instructions.json records them."""
    return [{"check": c["check"], "title": c["title"], "holds": not c["problems"],
             "problems": c["problems"]} for c in checks]


def write(out, text, record):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "instructions.md"), "w") as f:
        f.write(text)
    with open(os.path.join(out, "instructions.json"), "w") as f:
        json.dump(record, f, indent=2, sort_keys=True)


def instructions_section(per_call, len_rows):
    md = ["## Instructions per call\n",
          "N against 2N calls in one process, the empty loop subtracted. "
          "`overhead / len's` is (vantrel - floor) / (len(x) - x); the strict column "
          "divides by len's overhead without len's own work (below).\n",
          "| function | input | vantrel | Python | floor | vantrel / Python | vantrel / floor "
          "| overhead / len's | overhead / len's, strict |",
          "|---|---|---|---|---|---|---|---|---|"]
    for case in cases.CASES:
        for size in cases.sizes(case):
            v, p, f = (per_call.get(cases.bench_name(case.name, size, x)) for x in cases.VARIANTS)
            if v is None:
                continue
            over = strict = ""
            if f is not None and not cases.is_large(size) and case.kind in len_rows:
                over = f"{(v - f) / len_rows[case.kind]['overhead']:.2f}"
                strict = f"{(v - f) / len_rows[case.kind]['overhead_without_its_work']:.2f}"
            md.append(f"| {case.name} | {size} | {fmt(v)} | {fmt(p)} | "
                      f"{'' if f is None else fmt(f)} | {v / p:.4f} | "
                      f"{'' if f is None else f'{v / f:.4f}'} | {over} | {strict} |")
    md.append("")
    md.append("Inputs: `small`, `large` are ASCII text and lists of ints; `-u` is text of "
              "accented Latin, Greek and CJK words; `-f` lists of floats; `false` the empty "
              "list, for which the floor (the function's work) does not apply.\n")
    for kind, row in len_rows.items():
        md.append(f"- `len(x)` on the small {kind}: {fmt(row['call'])} instructions, the bare `x`: "
                  f"{fmt(row['bare'])}; the builtin call's overhead: {fmt(row['overhead'])}, of "
                  f"which {fmt(row['overhead'] - row['overhead_without_its_work'])} are len's "
                  f"own work (the size query and the int, outside the interpreter's loop), "
                  f"leaving {fmt(row['overhead_without_its_work'])} for the call itself.")
    md.append("")
    return md


# --- targets -----------------------------------------------------------------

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


# --- the count checks ----------------------------------------------------------

def verdict_line(check):
    """The line that closes a check's section."""
    return (f"**Check: {check['title']}: {'FAIL' if check['problems'] else 'PASS'}**"
            + "".join(f"\n- {p}" for p in check["problems"]) + "\n")


def keyword_section(rows):
    md = ["## A one-positional call touches no keyword logic\n",
          "Calls per call into the keyword binding (`BindOneArgument`), and the "
          "instructions of `f(x)` and of `f(text=x)` (`f(data=x)`), small input.\n",
          "| function | Ir f(x) | Ir keyword | BindOneArgument, f(x) | BindOneArgument, keyword | what vantrel's code calls, f(x) |",
          "|---|---|---|---|---|---|"]
    for name, row in rows.items():
        md.append(f"| {name} | {fmt(row['positional_ir'])} | {fmt(row['keyword_ir'])} | "
                  f"{row['slow_positional']:g} | {row['slow_keyword']:g} | "
                  f"{entered_list(row['called_by_vantrel'])} |")
    md.append("")
    return md


def false_section(rows):
    md = ["## A false argument allocates nothing\n",
          "Every C function entered per call (from the call instruction on), the "
          "allocators and object constructors among them, and tracemalloc over "
          "10,000 calls (bytes held after them, and the peak above the start).\n",
          "| call | Ir | functions entered per call | allocators or constructors | tracemalloc held / peak |",
          "|---|---|---|---|---|"]
    for name, label in FALSE_ARGUMENTS:
        row = rows.get(f"{name}/{label}")
        if row is None:
            continue
        t = row["tracemalloc"]
        md.append(f"| {false_call(name, label)} | {fmt(row['ir'])} | {entered_list(row['entered'])} | "
                  f"{entered_list(row['allocating'])} | {t.get('held', '?')} / {t.get('peak', '?')} |")
    md.append("")
    md.append("process_list returns a new empty list for a false argument, as it must: "
              "its `PyList_New` is the one constructor expected there. tracemalloc does "
              "not see the interpreter's free lists (that empty list comes from one), so "
              "the call counts are the evidence and tracemalloc only a second witness.\n")
    return md


def remove_spaces_section(rows):
    md = ["## remove_spaces makes no tuple and no name per call\n",
          "Calls per call, small input, into functions that make tuples or strings; "
          "then everything vantrel's code calls.\n",
          "| statement | tuple makers | string makers | what vantrel's code calls |",
          "|---|---|---|---|"]
    for variant, stmt in (("vantrel", "remove_spaces(s)"), ("floor", 's.replace(" ", "")')):
        row = rows.get(variant)
        if row is None:
            continue
        md.append(f"| `{stmt}` | {entered_list(row['tuples'])} | {entered_list(row['strings'])} | "
                  f"{entered_list(row['called_by_vantrel']) if variant == 'vantrel' else ''} |")
    md.append("")
    methods = rows.get("vantrel", {}).get("entered", {}).get("PyCMethod_New", 0)
    md.append("The string made per call is `replace`'s result, in both rows. The fetch of "
              f"`replace` makes a bound method per call (`PyCMethod_New` x{methods:g}), as "
              "fetching the attribute of a `str` does; the inline expression makes none.\n")
    return md


def failure_section(rows):
    md = ["## A repeated failure builds no new code record\n",
          "`PyCode_NewEmpty` calls in the first N failures (warm-up), the next N, and "
          "the next 2N; then per failure what the entry costs. `PyTraceBack_Here` counts "
          "also the entry that the interpreter adds for the loop's own frame.\n",
          "| failure | N | PyCode_NewEmpty: first N / next N / next 2N | PyFrame_New per failure | PyTraceBack_Here per failure | Ir per failure |",
          "|---|---|---|---|---|---|"]
    for label, row in rows.items():
        md.append(f"| {label} | {row['n']} | {' / '.join(str(c) for c in row['code_records'])} | "
                  f"{row['frames']:g} | {row['tracebacks']:g} | {fmt(row['ir'])} |")
    md.append("")
    return md


CHECK_SECTIONS = {"keyword": keyword_section, "false": false_section,
                  "remove_spaces": remove_spaces_section, "failure": failure_section}


# --- where the instructions go -------------------------------------------------

def where_the_instructions_go(results):
    md = ["## Where the instructions go\n",
          "Per call: how much of the statement runs outside vantrel's code (the "
          "interpreter's bytecode, its generic call path to vantrel's entry, freeing "
          "the result) and inside it; what vantrel's own code calls, with each "
          "callee's inclusive instructions; where the "
          "thread-state lookups (`__tls_get_addr`) come from; and the exclusive "
          "instructions by function against the floor, largest differences first "
          "(`_PyEval_EvalFrameDefault` is the interpreter's loop). Small inputs, and "
          "large ones where vantrel and the floor differ by more than 0.5%.\n"]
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
    return md


def breakdown(name, size, v, f):
    called, inside, tls = split_at_entry(v)
    md = [f"### {name}, {size} input (vantrel {fmt(v['total'])}, floor {fmt(f['total'])})\n",
          f"- outside vantrel's code: {fmt(v['total'] - inside)}; inside it: {fmt(inside)}"]
    md.append("- vantrel's code calls: " + (", ".join(
        f"{callee} x{calls:g} ({fmt(ir)})"
        for callee, (calls, ir) in sorted(called.items(), key=lambda kv: -kv[1][1])
        if abs(calls) > 1e-6) or "nothing"))
    md.append("- `__tls_get_addr` per call by caller: " + (", ".join(
        f"{caller} x{calls:.2g}" for caller, calls in sorted(tls.items(), key=lambda kv: -kv[1])
        if calls > 0.005) or "none") + "\n")
    vn, fn_ = exclusive_by_name(v), exclusive_by_name(f)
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


# --- summary -------------------------------------------------------------------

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
