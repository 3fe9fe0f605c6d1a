"""The four count checks: what each reads from the measurements, and what
would be wrong. A check holds when it finds nothing wrong; each also
complains when its probe sees nothing at all, since a blind probe passes."""

import re

import cases
from callgrind_plan import FAILURES, FALSE_ARGUMENTS, false_key
from callgrind_profile import calls_into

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

# The one constructor each sequence function may call for a false argument:
# process_list must return a new empty list.
FALSE_CONSTRUCTORS = {"process_list": {"PyList_New": 1}}


def entered_list(calls):
    return ", ".join(f"{name} x{count:g}" for name, count in sorted(calls.items())) or "none"


def false_call(name, label):
    """How the report writes the call of `name` on a false argument."""
    return f"{name}({'[]' if label == 'empty_list' else 'None'})"


def count_checks(results, tm):
    """Each check, in the order of the report: its key, title, the rows it
    read (by what was measured) and what is wrong."""
    checks = [("keyword", "a one-positional call touches no keyword logic", keyword_check(results)),
              ("false", "a false argument allocates nothing", false_check(results, tm)),
              ("remove_spaces", "remove_spaces makes no tuple and no name per call",
               remove_spaces_check(results)),
              ("failure", "a repeated failure builds no new code record", failure_check(results))]
    return [{"check": key, "title": title, "rows": rows, "problems": problems}
            for key, title, (rows, problems) in checks]


def keyword_check(results):
    """f(x) never enters the keyword binding; f(text=x) does, so the probe sees it."""
    rows = {}
    for case in cases.CASES:
        pos = results.get(f"keyword/{case.name}/positional")
        kw = results.get(f"keyword/{case.name}/keyword")
        if pos is None:
            continue
        slow = lambda r: sum(c for n, c in calls_into(r["net"]).items() if "BindOneArgument" in n)
        rows[case.name] = {"positional_ir": pos["net"]["total"], "keyword_ir": kw["net"]["total"],
                           "slow_positional": slow(pos), "slow_keyword": slow(kw),
                           "called_by_vantrel": calls_into(pos["net"], only_from_vantrel=True)}
    problems = []
    for case in cases.CASES:
        row = rows.get(case.name)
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
    return rows, problems


def false_check(results, tm):
    """A false argument calls no allocator and no constructor but the one
    expected, and tracemalloc sees nothing held after many calls."""
    rows = {}
    for name, label in FALSE_ARGUMENTS:
        r = results.get(false_key(name, label))
        if r is None:
            continue
        entered = calls_into(r["net"])
        makers = {n: c for n, c in entered.items() if ALLOCATORS.match(n) or CONSTRUCTORS.match(n)}
        rows[f"{name}/{label}"] = {"ir": r["net"]["total"], "entered": entered,
                                   "allocating": makers, "tracemalloc": tm.get(f"{name}/{label}", {})}
    problems = []
    for name, label in FALSE_ARGUMENTS:
        row = rows.get(f"{name}/{label}")
        if row is None:
            problems.append(f"{name}/{label}: not measured")
            continue
        expected = FALSE_CONSTRUCTORS.get(name, {})
        if row["allocating"] != expected:
            problems.append(f"{false_call(name, label)}: allocates or constructs "
                            f"{entered_list(row['allocating'])}, expected {entered_list(expected)}")
        if row["tracemalloc"].get("held") != 0:
            problems.append(f"{false_call(name, label)}: tracemalloc sees "
                            f"{row['tracemalloc'].get('held', '?')} bytes held after 10,000 calls")
    return rows, problems


def remove_spaces_check(results):
    """remove_spaces(s) makes no tuple, and no string but the result the
    inline s.replace(" ", "") makes too."""
    rows = {}
    for variant in ("vantrel", "floor"):
        r = results.get(cases.bench_name("remove_spaces", "small", variant))
        if r is None:
            continue
        entered = calls_into(r["net"])
        rows[variant] = {
            "tuples": {n: c for n, c in entered.items() if TUPLE_MAKERS.match(n)},
            "strings": {n: c for n, c in entered.items() if NAME_MAKERS.match(n)},
            "called_by_vantrel": (calls_into(r["net"], only_from_vantrel=True)
                                  if variant == "vantrel" else {}),
            "entered": entered}
    problems = []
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
    return rows, problems


def failure_check(results):
    """The code record of a failure's traceback entry is built on the first
    failure only: none in the next N failures, none in the 2N after them."""
    count = lambda calls: sum(c for n, c in calls.items() if n == "PyCode_NewEmpty")
    rows = {}
    for key, r in results.items():
        if not key.startswith("failure/"):
            continue
        entered = calls_into(r["net"])
        rows[key.split("/", 1)[1]] = {
            "n": r["n"], "code_records": [count(r["warm_calls"]), count(r["low_calls"]),
                                          count(r["high_calls"])],
            "frames": entered.get("PyFrame_New", 0),
            "tracebacks": entered.get("PyTraceBack_Here", 0), "ir": r["net"]["total"]}
    problems = []
    if len(rows) != len(FAILURES):
        problems.append(f"{len(rows)} failures measured, {len(FAILURES)} expected")
    for label, row in rows.items():
        first, later, last = row["code_records"]
        if later or last:
            problems.append(f"{label}: {later} and {last} code records built after the first "
                            f"{row['n']} failures")
        if first < 1:
            # The record is made on the first failure: none seen means a blind probe.
            problems.append(f"{label}: no code record built at all, so the probe does not "
                            "see PyCode_NewEmpty")
    return rows, problems
