"""What callgrind.py measures, how it packs the measurements into processes,
and the program each valgrind process runs."""

import os

import cases

HERE = os.path.dirname(os.path.abspath(__file__))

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

# The false arguments of the sequence functions: (function, label).
FALSE_ARGUMENTS = [(case.name, label) for case in cases.CASES if "false" in cases.sizes(case)
                   for label in ("empty_list", "none")]


class Measurement:
    def __init__(self, key, setup, stmt, n, group, heavy=False):
        self.key = key
        self.heavy = heavy        # a large input: worth a process of its own
        self.setup = list(setup)
        self.stmt = stmt if isinstance(stmt, list) else [stmt]
        self.n = n
        self.group = group


def false_key(name, label):
    """The measurement of `name` on a false argument: "empty_list" or "none"."""
    if label == "empty_list":
        return cases.bench_name(name, "false", "vantrel")
    return f"false/{name}/{label}"


def plan(n):
    """Every measurement, in groups that stay together in one process."""
    ms = case_measurements(n) + builtin_measurements(n) + check_measurements(n)
    groups = {}
    for m in ms:
        groups.setdefault(m.group, []).append(m)
    return groups


def case_measurements(n):
    """bench.py's statements: each case, size and variant."""
    ms = []
    for case in cases.CASES:
        for size in cases.sizes(case):
            group = f"{case.name}/{size}"
            for variant in cases.variants(size):
                ms.append(Measurement(cases.bench_name(case.name, size, variant),
                                      cases.setup_lines(case, size, variant),
                                      cases.statement(case, variant), n[cases.scale(size)],
                                      group, heavy=cases.is_large(size)))
    return ms


def builtin_measurements(n):
    """len(x) and the bare x: the builtin call that overheads are set against."""
    ms = []
    for kind in cases.KINDS:
        setup = cases.builtin_setup(kind)
        ms.append(Measurement(cases.builtin_name(kind, "call"), setup, cases.BUILTIN_CALL,
                              n["small"], f"len/{kind}"))
        ms.append(Measurement(cases.builtin_name(kind, "bare"), setup, cases.BUILTIN_BASE,
                              n["small"], f"len/{kind}"))
    return ms


def check_measurements(n):
    """What only the count checks read: keyword calls, None, repeated failures."""
    ms = []
    # A keyword call beside each positional one.
    for case in cases.CASES:
        setup = cases.setup_lines(case, "small", "vantrel")
        parameter = "text" if case.kind == "text" else "data"
        ms.append(Measurement(f"keyword/{case.name}/positional", setup, f"f({case.arg})",
                              n["small"], "keyword"))
        ms.append(Measurement(f"keyword/{case.name}/keyword", setup,
                              f"f({parameter}={case.arg})", n["small"], "keyword"))

    # False arguments of the sequence functions: None here, the empty list
    # is their "false" case among bench.py's statements.
    for case in cases.CASES:
        if "false" not in cases.sizes(case):
            continue
        setup = [f"from vantrel.seqops import {case.name} as f", "d = None"]
        ms.append(Measurement(false_key(case.name, "none"), setup, "f(d)", n["small"], "false"))

    for label, setup, call, error in FAILURES:
        stmt = ["try:", f"    {call}", f"except {error}:", "    pass"]
        ms.append(Measurement(f"failure/{label}", setup, stmt, n["small"], "failure"))
    return ms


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
