"""No input makes a fast way worse than the generic one: keys chosen to
collide in process_list's hash table cost about what sorted(set(d)) costs,
its scratch memory follows the distinct items rather than the list, and a
chain of iterators that calls it again from inside its own iteration ends in
RecursionError, as the same chain through a Python function does.

Times are ratios against the plain expression measured in the same run,
with a bound generous enough never to flake; the memory limit and the chain
run in children.
"""

import struct
import time

import pytest

from support.children import run_child
from vantrel.seqops import process_list

WORD = 2**64


def signed(bits):
    return bits - WORD if bits >= 2**63 else bits


def as_double(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def inverse(odd):
    return pow(odd, -1, WORD)


def fold(bits):
    """A double's bits folded as the table folds them: its own inverse."""
    return bits ^ (bits >> 32)


# The table hashes by multiplying with this constant and keeping the top
# bits, once with nothing else and now with a per-process seed (the hash of
# the function's name) xored in first. The multiples of the constant's
# inverse all land in one slot, whatever the table's size.
GOLDEN = 0x9E3779B97F4A7C15


def colliding(n, seed):
    """Distinct 64-bit patterns whose hashes are 0, 1, 2, ...: all of them
    start probing at slot 0."""
    m = inverse(GOLDEN)
    return [j * m % WORD ^ seed for j in range(n)]


def seed():
    return hash("process_list") % WORD


def numbers(bits_list, as_float):
    if not as_float:
        return [signed(bits) for bits in bits_list]
    values = [as_double(fold(bits)) for bits in bits_list]
    return [v for v in values if v == v and v != 0.0]


def unseeded_ints(n):
    return numbers(colliding(n, 0), False)


def unseeded_floats(n):
    return numbers(colliding(n, 0), True)


def aimed_ints(n):
    return numbers(colliding(n, seed()), False)


def aimed_floats(n):
    return numbers(colliding(n, seed()), True)


def test_the_aimed_keys_collide_in_the_model():
    # the model's hash of each aimed key is its index: the keys below
    # really are the worst case for the table, floats as well as ints
    top = lambda bits: ((bits ^ seed()) * GOLDEN % WORD) >> 44
    assert {top(k % WORD) for k in aimed_ints(1000)} == {0}
    doubles = [struct.unpack("<Q", struct.pack("<d", v))[0] for v in aimed_floats(1000)]
    assert {top(fold(bits)) for bits in doubles} == {0} and len(doubles) > 990


def best_time(call, data, rounds=3):
    best = float("inf")
    for _ in range(rounds):
        began = time.perf_counter()
        call(data)
        best = min(best, time.perf_counter() - began)
    return best


def copies(keys):
    """The same values again as other objects: the first of equals must be
    the one kept."""
    return [type(k)(repr(k)) if type(k) is int else float(repr(k)) for k in keys]


@pytest.mark.parametrize(
    "make, n",
    [
        (unseeded_ints, 100_000),
        (unseeded_floats, 80_000),
        (aimed_ints, 100_000),
        (aimed_floats, 80_000),
    ],
    ids=lambda x: getattr(x, "__name__", str(x)),
)
def test_colliding_keys_cost_what_the_plain_expression_costs(make, n):
    keys = make(n)
    assert len(set(keys)) > 0.99 * n  # distinct: every one probes the table
    data = keys + copies(keys[::2])
    got = process_list(data)
    want = sorted(set(data))
    assert got == want and all(a is b for a, b in zip(got, want))
    ours = best_time(process_list, data)
    plain = best_time(lambda d: sorted(set(d)), data)
    assert ours <= 5 * plain, (ours, plain)


# -- memory ------------------------------------------------------------------------------

def test_scratch_memory_follows_the_distinct_items():
    # 20 million items of 3 values: the set holds 3 keys; scratch sized by
    # the list (24 bytes an item) would not fit under the limit
    child = run_child(
        """
        import resource
        from vantrel.seqops import process_list

        data = [1, 2, 3] * 6_666_667
        def mapped():
            with open("/proc/self/status") as status:
                line = next(l for l in status if l.startswith("VmSize:"))
            return int(line.split()[1]) * 1024
        limit = mapped() + (200 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        assert sorted(set(data)) == [1, 2, 3]
        assert process_list(data) == [1, 2, 3]
        many = list(range(1_000_000))
        assert process_list(many * 3) == many
        print("ok")
        """,
        check=False,
    )
    assert (child.returncode, child.stdout) == (0, "ok\n"), child.stderr[-2000:]


# -- re-entry through iteration ------------------------------------------------------------

# The child leaves without freeing the chain: the interpreter's own
# deallocation of 100,000 nested maps overflows a small thread's stack.
CHAIN = """
    import os
    import threading
    from vantrel import seqops
    function = {function}

    def chain():
        it = [1]
        for _ in range(100_000):
            it = map(function, [it])
        try:
            seqops.process_list(it)
        except RecursionError as error:
            print("RecursionError", flush=True)
        os._exit(0)

    if {stack}:
        threading.stack_size({stack})
        thread = threading.Thread(target=chain)
        thread.start()
        thread.join()
    else:
        chain()
"""


@pytest.mark.parametrize("stack", [0, 512 * 1024], ids=["main thread", "a thread of 512 KiB"])
@pytest.mark.parametrize(
    "function",
    ["seqops.process_list", "lambda x: seqops.process_list(x)"],
    ids=["ours", "through a Python function"],
)
def test_a_chain_of_iterators_ends_in_recursion_error(function, stack):
    # the interpreter's budget of C calls outlasts a small stack (3.13's
    # outlasts the main thread's 8 MB with the sanitizers' frames): the
    # stack's own headroom stops the chain there
    child = run_child(CHAIN.format(function=function, stack=stack), check=False)
    assert (child.returncode, child.stdout) == (0, "RecursionError\n"), (
        child.returncode,
        child.stderr[-2000:],
    )
