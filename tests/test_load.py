"""Load: sixteen threads call the six functions on shared inputs, some of
them lists that the threads keep changing, with the interpreter switching
threads as often as it can; and a process pool maps each function over a
large input, the functions travelling by reference.

The number of threads and calls is written to the terminal at the end
("threads x calls: ...").
"""

import multiprocessing
import os
import pickle
import random
import sys
import threading

import pytest

import vantrel.seqops as seqops
import vantrel.textops as textops
from support.calls import show_on_terminal
from support.functions import BY_NAME, entries
from support.plain import PLAIN

THREADS = 16
ROUNDS = 100  # per thread; each round makes 21 calls
UNIVERSE = range(0, 50)  # every value the changing lists ever hold
WORDS = ["alpha", "bEta", "GAMMA", "delta"]
FIXED_LENGTH = 12
# Threads take longer under valgrind (tools/memcheck.sh sets this).
JOIN_TIMEOUT = int(os.environ.get("VANTREL_CHILD_TIMEOUT", "300"))

# (what ran, threads, calls made by them), reported at the end.
FIGURES = []


@pytest.fixture(scope="module", autouse=True)
def report_load(request):
    yield
    show_on_terminal(
        request, *(f"threads x calls ({label}): {threads} x {calls // threads} = {calls}" for label, threads, calls in FIGURES)
    )


@pytest.fixture
def fast_switching():
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(before)
    assert sys.getswitchinterval() == before


class Words:
    """split gives the shared, changing word list; capitalize and replace
    run Python code, so threads switch in the middle of our calls."""

    def __init__(self, words):
        self.words = words

    def split(self):
        return self.words

    def replace(self, old, new):
        return (old, new)


class Word:
    def __init__(self, text):
        self.text = text

    def capitalize(self):
        return self.text.capitalize()


class Shared:
    def __init__(self):
        rng = random.Random(0)
        self.text = "  the quick\tbrown  fox " * 3
        self.data = [rng.choice(UNIVERSE) for _ in range(40)]
        # Same length always; only its values change.
        self.fixed = [rng.choice(UNIVERSE) for _ in range(FIXED_LENGTH)]
        # Grows, shrinks and empties.
        self.churn = list(UNIVERSE)
        self.words = [Word(w) if i % 2 else w for i, w in enumerate(WORDS * 3)]
        self.words_object = Words(self.words)


def exact_calls(shared):
    """(call, expected) pairs on inputs nobody changes."""
    text, data = shared.text, shared.data
    return [
        (lambda: textops.reverse_string(text), PLAIN["reverse_string"](text)),
        (lambda: textops.capitalize_words(text), PLAIN["capitalize_words"](text)),
        (lambda: textops.remove_spaces(text), PLAIN["remove_spaces"](text)),
        (lambda: seqops.process_list(data), PLAIN["process_list"](data)),
        (lambda: seqops.find_max_min(data), PLAIN["find_max_min"](data)),
        (lambda: seqops.calculate_average(data), PLAIN["calculate_average"](data)),
        (lambda: textops.remove_spaces(shared.words_object), (" ", "")),
        (lambda: seqops.find_max_min(tuple(data)), PLAIN["find_max_min"](data)),
    ]


def work_entry(name):
    """The entry a failure of the function's work line carries."""
    return [BY_NAME[name].entry(BY_NAME[name].work_line)]


FAILING = [
    (lambda: textops.reverse_string(42), TypeError, work_entry("reverse_string")),
    (lambda: textops.capitalize_words(None), AttributeError, work_entry("capitalize_words")),
    (lambda: seqops.calculate_average("ab"), TypeError, work_entry("calculate_average")),
    (lambda: seqops.process_list(), TypeError, [BY_NAME["process_list"].entry()]),
]

CAPITALIZED = {w.capitalize() for w in WORDS}


def check_changing(shared):
    """Calls on the changing lists; each result must be one that some state
    of the list could give."""
    fixed, churn = shared.fixed, shared.churn

    result = seqops.process_list(fixed)
    assert all(a < b for a, b in zip(result, result[1:])) and set(result) <= set(UNIVERSE), result

    largest, smallest = seqops.find_max_min(fixed)
    assert smallest <= largest and smallest in UNIVERSE and largest in UNIVERSE

    # sum and len see one length: the mean stays within the values.
    mean = seqops.calculate_average(fixed)
    assert type(mean) is float and min(UNIVERSE) <= mean <= max(UNIVERSE), mean

    reversed_fixed = textops.reverse_string(fixed)
    assert type(reversed_fixed) is list and len(reversed_fixed) == FIXED_LENGTH

    joined = textops.capitalize_words(shared.words_object)
    assert joined == "" or set(joined.split(" ")) <= CAPITALIZED, joined

    result = seqops.process_list(churn)
    assert type(result) is list and all(a < b for a, b in zip(result, result[1:]))
    assert set(result) <= set(UNIVERSE)

    try:
        pair = seqops.find_max_min(churn)
    except ValueError as exc:  # emptied between the truth test and max or min
        assert entries(exc) == work_entry("find_max_min")
    else:
        assert pair == (None, None) or (pair[1] <= pair[0] and pair[0] in UNIVERSE), pair

    try:
        mean = seqops.calculate_average(churn)
    except ZeroDivisionError as exc:  # emptied between sum and len
        assert entries(exc) == work_entry("calculate_average")
    else:
        assert mean == 0 or type(mean) is float, mean

    assert set(textops.reverse_string(churn)) <= set(UNIVERSE)
    return 9


def change(shared, rng):
    # Other threads change the lists between these steps too; an index that
    # has gone stale meanwhile is simply skipped.
    try:
        change_once(shared, rng)
    except IndexError:
        pass


def change_once(shared, rng):
    shared.fixed[rng.randrange(FIXED_LENGTH)] = rng.choice(UNIVERSE)
    churn = shared.churn
    move = rng.random()
    if move < 0.45:
        churn.append(rng.choice(UNIVERSE))
    elif move < 0.9:
        if churn:
            churn.pop(rng.randrange(len(churn)))
    elif move < 0.95:
        churn.clear()
    else:
        churn.extend(rng.sample(UNIVERSE, 10))
    words = shared.words
    i = rng.randrange(len(words))
    words[i] = rng.choice(WORDS) if rng.random() < 0.5 else Word(rng.choice(WORDS))
    if rng.random() < 0.1 and len(words) > 2:
        del words[rng.randrange(len(words))]
    elif rng.random() < 0.1 and len(words) < 20:
        words.insert(rng.randrange(len(words) + 1), rng.choice(WORDS))


def run_thread(shared, seed, start, errors, calls):
    rng = random.Random(seed)
    exact = exact_calls(shared)
    start.wait()
    made = 0
    try:
        for _ in range(ROUNDS):
            for call, expected in exact:
                result = call()
                assert result == expected and type(result) is type(expected), (result, expected)
                made += 1
            for call, exc_type, expected_entries in FAILING:
                try:
                    call()
                except exc_type as exc:
                    assert entries(exc) == expected_entries, entries(exc)
                else:
                    raise AssertionError("no failure")
                made += 1
            made += check_changing(shared)
            change(shared, rng)
    except BaseException as exc:  # noqa: BLE001 - reported by the main thread
        errors.append(exc)
    finally:
        calls.append(made)


def test_sixteen_threads_on_shared_inputs(fast_switching):
    shared = Shared()
    start = threading.Barrier(THREADS)
    errors, calls = [], []
    threads = [
        threading.Thread(target=run_thread, args=(shared, seed, start, errors, calls))
        for seed in range(THREADS)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=JOIN_TIMEOUT)
    assert not any(thread.is_alive() for thread in threads), "a thread did not finish"
    assert not errors, errors[:3]
    assert len(calls) == THREADS
    FIGURES.append(("shared and changing inputs", THREADS, sum(calls)))
    # The functions work on as before.
    assert textops.capitalize_words("a b") == "A B" and seqops.find_max_min([2, 1]) == (2, 1)


class Numbers:
    """Iterated by Python code, so threads switch inside our calls."""

    def __init__(self, items):
        self.items = items

    def __bool__(self):
        return True

    def __iter__(self):
        for item in self.items:
            yield item

    def __len__(self):
        return len(self.items)


def test_threads_that_call_while_others_collect(fast_switching):
    # The collector runs in other threads while ours hold their references
    # in the middle of a call (Python code runs inside each call).
    import gc

    stop = threading.Event()
    errors = []
    words = Words([Word("ab"), "cd", Word("ef")])
    numbers = Numbers([1, 2, 3, 6])
    CALLERS, ROUNDS = 8, 300

    def collect():
        generation = 0
        while not stop.is_set():
            gc.collect(generation)
            generation = (generation + 1) % 2

    def call():
        try:
            for _ in range(ROUNDS):
                assert textops.capitalize_words(words) == "Ab Cd Ef"
                assert seqops.calculate_average(numbers) == 3.0
                assert seqops.process_list(numbers) == [1, 2, 3, 6]
                try:
                    seqops.find_max_min(iter(()))
                except ValueError as exc:
                    assert entries(exc) == work_entry("find_max_min")
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    collectors = [threading.Thread(target=collect) for _ in range(2)]
    callers = [threading.Thread(target=call) for _ in range(CALLERS)]
    for thread in collectors + callers:
        thread.start()
    for thread in callers:
        thread.join(timeout=JOIN_TIMEOUT)
    stop.set()
    for thread in collectors:
        thread.join(timeout=JOIN_TIMEOUT)
    gc.collect()
    assert not errors, errors[:3]
    FIGURES.append(("beside the collector", CALLERS, CALLERS * ROUNDS * 4))


# -- a process pool ------------------------------------------------------------------------

POOL_SIZE = 4
N = 20000


def inputs():
    rng = random.Random(1)
    texts = ["".join(rng.choice(" ab\tCd") for _ in range(rng.randrange(12))) for _ in range(N)]
    lists = [[rng.randrange(-50, 50) for _ in range(rng.randrange(6))] for _ in range(N)]
    return texts, lists


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_pool_maps_each_function(method):
    texts, lists = inputs()
    functions = [(fn.func, PLAIN[name]) for name, fn in BY_NAME.items()]
    for function, _ in functions:
        # Pickled by reference: the module and the qualified name.
        assert pickle.loads(pickle.dumps(function)) is function
    with multiprocessing.get_context(method).Pool(POOL_SIZE) as pool:
        for function, plain in functions:
            data = texts if function.__module__ == "vantrel.textops" else lists
            got = pool.map(function, data, chunksize=500)
            assert got == [plain(item) for item in data], function.__name__
        # A failure travels back with its type.
        with pytest.raises(TypeError):
            pool.map(seqops.calculate_average, ["ab"])
