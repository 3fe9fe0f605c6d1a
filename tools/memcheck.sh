#!/usr/bin/env bash
# The behaviour tests under valgrind memcheck, with PYTHONMALLOC=malloc so
# that every object allocation is seen. Fails if any memcheck error has a
# stack passing through textops or seqops, if a test fails or if a run
# crashes.
#
#   tools/memcheck.sh [pytest selection...]    (default: the behaviour files)
#
# JOBS (default: the number of cores) runs that many valgrind processes at a
# time over chunks of the selected tests. PYTHON is the interpreter with the
# package installed (default: .venv-3.12, made with `make install` if
# missing; `make memcheck PYTHON=python3.13` passes .venv-3.13's).
# OUT keeps the logs and valgrind's XML reports (default: a new directory).
# EXAMPLES is the number of examples of each hypothesis property (default 10).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="${PYTHON:-$root/.venv-3.12/bin/python}"
# The script changes directory: keep a relative interpreter path usable.
case "$python" in /*) ;; */*) python="$PWD/$python" ;; esac
jobs="${JOBS:-$(nproc)}"
examples="${EXAMPLES:-10}"
out="${OUT:-$(mktemp -d -t vantrel-memcheck.XXXXXX)}"
mkdir -p "$out"

command -v valgrind >/dev/null || make -C "$root" valgrind
if [ ! -x "$python" ]; then
  make -C "$root" install PYTHON=python3.12
fi

# Packaging, typing and documentation checks do not run our libraries' code
# paths in a way memcheck adds to.
if [ "$#" -gt 0 ]; then
  selection=("$@")
else
  selection=()
  for file in attributes binding import seqops textops faults hostile state load; do
    selection+=("$root/tests/test_$file.py")
  done
fi

started=$SECONDS
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Hypothesis under valgrind: no deadline, few examples.
cat > "$work/vantrel_memcheck_profile.py" <<EOF
from hypothesis import HealthCheck, settings

settings.register_profile(
    "memcheck", deadline=None, max_examples=$examples, suppress_health_check=list(HealthCheck), database=None
)
settings.load_profile("memcheck")
EOF

# glibc's AVX2 wmemcmp reads whole 32-byte words past the end of a string
# (memcheck replaces memcmp but not wmemcmp): CPython's noise, not ours.
cat > "$work/glibc.supp" <<'EOF'
{
   glibc-wmemcmp-avx2-overread-32
   Memcheck:Addr32
   fun:__wmemcmp_avx2_movbe
}
{
   glibc-wmemcmp-avx2-overread-16
   Memcheck:Addr16
   fun:__wmemcmp_avx2_movbe
}
EOF

# Compiled once, natively, into a cache of the run's own: under valgrind every
# interpreter (children included) would otherwise compile the tests again.
export PYTHONPYCACHEPREFIX="$work/pycache"
unset PYTHONDONTWRITEBYTECODE
"$python" -m compileall -q "$root/tests" "$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')" >/dev/null || true

# Collect natively, then deal the tests into chunks by weight.
cd "$work"
"$python" -m pytest -q --collect-only -p no:cacheprovider "${selection[@]}" > "$work/collected" || {
  cat "$work/collected"
  exit 1
}
"$python" - "$work" "$jobs" "$root" <<'EOF'
import ast, collections, os, pathlib, sys

work, jobs, root = pathlib.Path(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
# Node ids are relative to the root; the shards run elsewhere.
ids = [os.path.join(root, line) for line in (work / "collected").read_text().splitlines() if "::" in line]

# Under valgrind a child interpreter costs far more than a call, and a fork
# sweep (hundreds of forked children) far more again: weigh each test by
# what its body starts.
bodies = {}
for path in {node.split("::")[0] for node in ids}:
    source = pathlib.Path(path).read_text()
    lines = source.splitlines()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.FunctionDef) and node.name.startswith("test_"):
            first = min([d.lineno for d in node.decorator_list] + [node.lineno])
            bodies[(path, node.name)] = "\n".join(lines[first - 1:node.end_lineno])
SWEEPS = ("FORKED", "EXEC.format", "DISCARDED", "first_failures")
CHILDREN = ("run_child(", "probe(", "child(", "code_records(", "registry_layout(")
def weight(node):
    path, name = node.split("::")[0], node.split("::")[-1].split("[")[0]
    body = bodies.get((path, name), "")
    if any(s in body for s in SWEEPS):
        return 300
    if "Thread(" in body or "Pool(" in body:
        return 100
    if "@given" in body or "@SETTINGS" in body:
        return 60  # examples, some running the collector
    if any(c in body for c in CHILDREN):
        return 40
    return 1

# The tests sharing the fork sweep of the first failures (a module fixture)
# stay together; other heavy tests go alone; light ones by function.
groups = collections.defaultdict(list)
for node in ids:
    name = node.split("::")[-1].split("[")[0]
    if "first_failures" in bodies.get((node.split("::")[0], name), ""):
        key = "first failures"
    elif weight(node) > 1:
        key = node
    else:
        key = node.split("[")[0]
    groups[key].append(node)
def group_weight(key, nodes):
    # the fixture's sweep runs once for the whole group
    return 300 + len(nodes) if key == "first failures" else sum(map(weight, nodes))
# Three chunks a job, heaviest first: the jobs take them as they come free,
# which evens out what the weights misjudge.
chunks = [[0, []] for _ in range(3 * jobs)]
for key, nodes in sorted(groups.items(), key=lambda g: -group_weight(*g)):
    chunk = min(chunks, key=lambda c: c[0])
    chunk[0] += group_weight(key, nodes)
    chunk[1].extend(nodes)
chunks = [c for c in sorted(chunks, key=lambda c: -c[0]) if c[1]]
for i, (_, nodes) in enumerate(chunks):
    (work / f"shard{i}").write_text("\n".join(nodes))
(work / "shards").write_text("".join(f"{i}\n" for i in range(len(chunks))))
print(f"{len(ids)} tests in {len(groups)} groups, {len(chunks)} chunks over {jobs} jobs")
EOF

run_shard() {
  local i="$1" nodes
  mapfile -t nodes < "$work/shard$i"
  [ "${#nodes[@]}" -gt 0 ] || { echo 0 > "$out/shard$i.rc"; return; }
  local dir
  dir="$(mktemp -d -p "$work")"
  # Every process that execs gets its own XML report, from which the
  # errors through our libraries are picked. A forked child that does not
  # exec writes no report; --error-exitcode makes it exit 99 if it met any
  # memory error, and the fork harnesses of the tests fail on that status.
  (cd "$dir" && PYTHONMALLOC=malloc PYTHONPATH="$work" VANTREL_FUZZ_EXAMPLES="$examples" VANTREL_CHILD_TIMEOUT=1800 \
    valgrind --tool=memcheck --trace-children=yes --child-silent-after-fork=yes --num-callers=40 \
      --show-leak-kinds=none --errors-for-leak-kinds=none --error-exitcode=99 --suppressions="$work/glibc.supp" \
      --xml=yes --xml-file="$out/shard$i.%p.xml" --log-file="$out/shard$i.%p.valgrind" \
      "$python" -m pytest -q -p no:cacheprovider -p vantrel_memcheck_profile "${nodes[@]}" \
      > "$out/shard$i.log" 2>&1)
  echo $? > "$out/shard$i.rc"
}
export -f run_shard
export work out python examples

xargs -P "$jobs" -I{} bash -c 'run_shard {}' < "$work/shards" || true

"$python" - "$out" "$(wc -l < "$work/shards")" $((SECONDS - started)) "$jobs" <<'EOF'
import collections, pathlib, re, sys
import xml.etree.ElementTree as ET

out, shards, seconds, jobs = pathlib.Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
ours = re.compile(r"/vantrel/(textops|seqops)\.cpython")
errors = collections.Counter()
ours_errors = []
reports = 0
for report in sorted(out.glob("shard*.xml")):
    reports += 1
    text = report.read_text(errors="replace")
    # A process killed while writing leaves its report unfinished: read the
    # complete error records.
    records = re.findall(r"<error>.*?</error>", text, re.S)
    for record in records:
        error = ET.fromstring(record)
        kind = error.findtext("kind") or "?"
        if kind.startswith("Leak_"):
            continue  # leaks are the business of the leak checks; interned strings are never freed
        errors[kind] += 1
        frames = [(f.findtext("obj") or "", f.findtext("fn") or "?") for f in error.iter("frame")]
        if any(ours.search(obj) for obj, _ in frames):
            what = error.findtext("what") or error.findtext("xwhat/text") or kind
            stack = "\n      ".join(fn for _, fn in frames[:12])
            ours_errors.append(f"{report.name}: {kind}: {what}\n      {stack}")

failed = []
for i in range(shards):
    log = out / f"shard{i}.log"
    rc = (out / f"shard{i}.rc").read_text().strip() if (out / f"shard{i}.rc").exists() else "missing"
    text = log.read_text(errors="replace") if log.exists() else ""
    summary = [l for l in text.splitlines() if re.search(r"\d+ (passed|failed|error)", l)]
    last = summary[-1] if summary else "(no summary)"
    print(f"shard {i}: exit {rc}: {last}")
    if rc not in ("0", "99") or " failed" in last or " error" in last or not summary:
        failed.append(i)

print(f"{reports} valgrind reports; memcheck errors: {sum(errors.values())} {dict(errors)}")
print(f"errors with a stack through our libraries: {len(ours_errors)}")
for line in ours_errors[:50]:
    print("  " + line)
print(f"runtime: {seconds} s, {shards} chunks over {jobs} jobs; logs in {out}")
if ours_errors or failed:
    print(f"FAILED: shards {failed}" if failed else "FAILED")
    sys.exit(1)
print("memcheck: ok")
EOF
