"""The documentation and the examples, run as a reader would run them."""

import datetime
import doctest
import importlib.util
import os
import pathlib
import pickle
import re
import signal
import subprocess
import sys
import time
import uuid

import cloudpickle
import pytest

import vantrel

from support.bounds import constant
from support.functions import BY_NAME, FUNCTIONS, NAMES, SHORTS, of_module

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs" / "usage.md"
README = ROOT / "README.md"
CHANGELOG = ROOT / "CHANGELOG.md"
EXAMPLES = ROOT / "examples"

def run_script(path, cwd):
    return subprocess.run(
        [sys.executable, str(path)], cwd=cwd, capture_output=True, text=True, timeout=300
    )


# Each page runs as a reader runs it, `python -m doctest PAGE`, in a fresh
# interpreter outside the tree. Verbose, it says "ok" after each example that
# passed; every example the page holds must have.
@pytest.mark.parametrize("page", [DOCS, README], ids=lambda p: p.name)
def test_page_examples_pass_under_doctest(page, tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "doctest", "-v", str(page)],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    examples = doctest.DocTestParser().get_examples(page.read_text())
    assert len(examples) > 0
    assert result.stdout.count("\nok\n") == len(examples), result.stdout


# The kinds of change a version's entry may list.
CHANGE_KINDS = {"Added", "Changed", "Deprecated", "Removed", "Fixed", "Security"}


def test_changelog_has_an_entry_for_the_version_newest_first():
    text = CHANGELOG.read_text()
    headings = re.findall(r"^## (.*)$", text, re.M)
    assert headings[0] == "[Unreleased]"
    released = [re.fullmatch(r"\[(\d+)\.(\d+)\.(\d+)\] - (\d{4}-\d\d-\d\d)", h) for h in headings[1:]]
    assert released and all(released), headings
    versions = [tuple(map(int, m.groups()[:3])) for m in released]
    dates = [datetime.date.fromisoformat(m[4]) for m in released]
    assert versions == sorted(set(versions), reverse=True)
    assert dates == sorted(dates, reverse=True)
    assert vantrel.__version__ in {".".join(map(str, v)) for v in versions}
    kinds = re.findall(r"^### (.*)$", text, re.M)
    assert kinds and set(kinds) <= CHANGE_KINDS, kinds


def readme_block(first_line):
    """The README's one fenced block that begins with `first_line`, fences left out."""
    blocks = re.findall(r"^```[^\n]*\n(.*?)^```$", README.read_text(), re.M | re.S)
    (block,) = [b for b in blocks if b.startswith(first_line)]
    return block


# The entry the examples' failing calculate_average shows, as a traceback prints it.
_AVERAGE = BY_NAME["calculate_average"]
AVERAGE_WORK = f'File "{_AVERAGE.source}", line {_AVERAGE.work_line}, in {_AVERAGE.qualified}\n'


def test_readme_benchmark_tables_are_the_recorded_results():
    # the README's tables are made from bench/results/ by the script, not typed
    spec = importlib.util.spec_from_file_location("readme_tables", ROOT / "bench" / "readme_tables.py")
    tables = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tables)
    standing = tables.readme_tables((ROOT / "README.md").read_text())
    assert set(standing) == set(tables.TABLES) and all(standing.values()), standing.keys()
    for name, make in tables.TABLES.items():
        assert standing[name] == make(), f"README's {name} table: run bench/readme_tables.py --write"


# The README and the changelog say at which sizes process_list and
# find_max_min change their way; the figures must be the source's.
BOUND_PHRASES = [
    lambda: f"{constant('kNarrowFirst'):,} to {constant('kNarrowFirstUpTo'):,}",
    lambda: f"{constant('kCachedKeys'):,} distinct",
    lambda: f"{constant('kKeysSortedByDigits'):,} distinct",
    lambda: f"more than {constant('kExtremesBlock'):,} items",
    lambda: f"{constant('kWindowSamples'):,} items sampled",
]


@pytest.mark.parametrize("page", [README, ROOT / "CHANGELOG.md"], ids=lambda p: p.name)
@pytest.mark.parametrize("phrase", BOUND_PHRASES,
                         ids=["narrow first", "table outgrown", "table sorted by digits", "extremes by blocks",
                              "window sampled"])
def test_the_bounds_between_ways_are_those_of_the_source(page, phrase):
    text = " ".join(page.read_text().split())  # across line breaks
    assert phrase() in text, f"{page.name} does not say {phrase()!r}"


def test_demo_shows_every_function_and_a_failure(tmp_path):
    result = run_script(EXAMPLES / "demo.py", tmp_path)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    for name in NAMES:
        assert re.search(rf"^  {name}\(.*\) +-> ", out, re.M), name
    assert re.search(r"^  capitalize_words\('  hello   WORLD  '\) -> 'Hello World'$", out, re.M)
    assert re.search(r"^  calculate_average\(\[\]\) +-> 0$", out, re.M)
    assert out.endswith(
        "  " + AVERAGE_WORK + "TypeError: object of type 'generator' has no len()\n"
    ), out
    # The README prints the whole of it, the demo's own path shortened.
    assert readme_block("vantrel.textops\n") == out.replace(str(ROOT), "..."), out


def test_readme_example_traceback_is_what_the_example_prints(tmp_path):
    block = readme_block("$ cat example.py\n")
    source, printed = block.removeprefix("$ cat example.py\n").split("$ python example.py\n")
    script = tmp_path / "example.py"
    script.write_text(source)
    result = run_script(script, tmp_path)
    assert result.returncode == 1
    # The page shows 3.12's report; from 3.13 a line of markers follows the call.
    shown = re.sub(r"(?m)^ *[~^]+\n", "", result.stderr.replace(str(script), "/tmp/example.py"))
    assert shown == printed


def test_parallel_example_gets_the_same_results_from_workers(tmp_path):
    result = run_script(EXAMPLES / "parallel.py", tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "capitalize_words in the workers:\n"
        "  'the quick  brown fox'   -> 'The Quick Brown Fox'\n"
        "  '  jumps OVER'           -> 'Jumps Over'\n"
        "  'the lazy dog  '         -> 'The Lazy Dog'\n"
        "calculate_average and find_max_min in the workers:\n"
        "  [3, 1, 2]                -> 2.0, (3, 1)\n"
        "  [10, 20]                 -> 15.0, (20, 10)\n"
        "  []                       -> 0, (None, None)\n"
        "  [2.5, 3.5, 4.5]          -> 3.5, (4.5, 2.5)\n"
        "a failing call in a worker raised here: "
        "TypeError: unsupported operand type(s) for +: 'int' and 'str'\n"
        "the worker's traceback has our entry: " + AVERAGE_WORK
    )
    assert readme_block("$ python examples/parallel.py\n") == "$ python examples/parallel.py\n" + result.stdout


# The dask example, small: a two-worker cluster over a few source files.
DASK_RUN = re.compile(
    r"corpus: 60 source files of the standard library, (?P<lines>[\d,]+) lines and as many number lists, in 4 partitions\n"
    r"one process: +[\d.]+ s +[\d,]+ calls/s\n"
    r"dask, 2 worker processes: +[\d.]+ s +[\d,]+ calls/s  \(cluster start, [\d.]+ s, not counted\)\n"
    r"every result matches the one-process run: 6 functions x (?P=lines) inputs\n"
    r"throughput, dask / one process: [\d.]+\n"
)


def processes_with(token):
    """The processes whose environment carries `token`: a run's children,
    whatever started them."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and token.encode() in (entry / "environ").read_bytes():
                found.append(int(entry.name))
        except OSError:
            pass  # gone meanwhile, or not ours to read
    return found


def test_dask_example_matches_the_one_process_run_and_leaves_no_process(tmp_path):
    mark = uuid.uuid4().hex
    token = f"VANTREL_DASK_RUN={mark}"
    env = {**os.environ, "VANTREL_DASK_RUN": mark}
    args = [sys.executable, str(EXAMPLES / "dask_corpus.py"), "--workers", "2", "--partitions", "4", "--files", "60"]
    run = subprocess.Popen(args, cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, start_new_session=True)
    try:
        out, err = run.communicate(timeout=120)
    finally:
        # Workers and the helpers of multiprocessing go with the run; give
        # them a moment, then end what is left so a failure leaks nothing.
        deadline = time.monotonic() + 15
        while (left := processes_with(token)) and time.monotonic() < deadline:
            time.sleep(0.2)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
    assert run.returncode == 0, out + err
    match = DASK_RUN.fullmatch(out)
    assert match, out
    assert int(match["lines"].replace(",", "")) > 1000
    assert not left, f"processes left behind: {left}"


def load_example(name):
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_dask_example_tells_a_result_of_another_type(monkeypatch):
    corpus = load_example("dask_corpus")
    partitions = corpus.partition(corpus.source_files(12), 3)
    expected = [corpus.run_partition(files) for files in partitions]
    assert all(count > 0 for summary in expected for count, _ in summary.values())
    assert corpus.differences(expected, [corpus.run_partition(files) for files in partitions]) == []
    # Equal values, but 0.0 where the function gives 0 for a blank line.
    average, kind = corpus.FUNCTIONS["calculate_average"]
    monkeypatch.setitem(corpus.FUNCTIONS, "calculate_average", (lambda data: float(average(data)), kind))
    planted = [corpus.run_partition(files) for files in partitions]
    assert corpus.differences(expected, planted) == [("calculate_average", i) for i in range(3)]


@pytest.mark.parametrize("fn", FUNCTIONS, ids=NAMES)
def test_cloudpickle_pickles_by_reference(fn):
    function = fn.func
    # What Dask, Ray and PySpark ship a callable with: the same bytes as
    # pickle's own reference to the module and name.
    data = cloudpickle.dumps(function)
    assert data == pickle.dumps(function, cloudpickle.DEFAULT_PROTOCOL)
    assert pickle.loads(data) is function


def help_text(module):
    # help() and `python -m pydoc` print the same text; pydoc is what a
    # terminal shows, so ask it in a fresh interpreter.
    result = subprocess.run(
        [sys.executable, "-m", "pydoc", module], capture_output=True, text=True, timeout=60,
        env={**os.environ, "PAGER": "cat", "TERM": "dumb"},
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize("short", SHORTS)
def test_help_names_each_function_with_its_signature_and_docstring(short):
    module = f"vantrel.{short}"
    text = help_text(module)
    assert text.startswith(f"Help on module {module} in vantrel:\n\nNAME\n    {module}\n")
    functions = text.split("\nFUNCTIONS\n", 1)[1].split("\nDATA\n", 1)[0]
    entries = re.findall(r"^    (\w+)\((\w*)\)\n        (.+)$", functions, re.M)
    assert {name: (param, doc) for name, param, doc in entries} == {
        fn.name: (fn.param, fn.doc) for fn in of_module(short)
    }


def test_package_docstring_describes_each_function_under_its_module():
    doc = vantrel.__doc__
    for short in SHORTS:
        # up to the next module's heading
        section = doc.split(f"vantrel.{short}, whose argument is", 1)[1].split("\nvantrel.", 1)[0]
        for fn in of_module(short):
            assert f"\n{fn.name}({fn.param})\n" in section, fn.name
