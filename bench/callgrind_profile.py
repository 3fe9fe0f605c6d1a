"""Per-call arithmetic on callgrind's figures: one iteration's share of two
dumps, less the empty loop, and the sums the report reads from it."""

import re

import cases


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


def net_totals(results):
    """Measurement -> instructions per call, net of the empty loop."""
    return {key: r["net"]["total"] for key, r in results.items() if "net" in r}


def len_overheads(results):
    """Per kind, len(x) against the bare x. Part of len's overhead is its own
    work (the size query and the int), done outside the interpreter's loop;
    without that part, what is left is the call alone: the stricter reference."""
    rows = {}
    for kind in cases.KINDS:
        call = results.get(cases.builtin_name(kind, "call"))
        bare = results.get(cases.builtin_name(kind, "bare"))
        if call is None or bare is None:
            continue
        in_loop = sum(ir for (_, fn), ir in call["net"]["exclusive"].items()
                      if fn == "_PyEval_EvalFrameDefault")
        rows[kind] = {
            "call": call["net"]["total"], "bare": bare["net"]["total"],
            "overhead": call["net"]["total"] - bare["net"]["total"],
            "overhead_without_its_work": in_loop - bare["net"]["total"]}
    return rows


def split_at_entry(profile):
    """Where one call's instructions go: (vantrel's code's callees -> [calls,
    inclusive Ir], Ir inside vantrel's code, __tls_get_addr's callers -> calls)."""
    called, inside, tls = {}, 0.0, {}
    for (caller_ob, caller, callee_ob, callee), (calls, ir) in profile["edges"].items():
        if is_vantrel(caller_ob) and not is_vantrel(callee_ob):
            entry = called.setdefault(short(callee), [0, 0])
            entry[0] += calls
            entry[1] += ir
        if is_vantrel(callee_ob) and not is_vantrel(caller_ob):
            inside += ir
        if short(callee) == "__tls_get_addr":
            tls[short(caller)] = tls.get(short(caller), 0) + calls
    return called, inside, tls


def exclusive_by_name(profile):
    """Short function name -> exclusive Ir per call."""
    out = {}
    for (_, fn), ir in profile["exclusive"].items():
        out[short(fn)] = out.get(short(fn), 0) + ir
    return out
