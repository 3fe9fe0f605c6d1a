"""Small helpers for making a call and looking at what it gave."""

import sys


def raises_with(exc_type, call, *args, **kwargs):
    """Calls and returns the exception, which must be exactly `exc_type`."""
    import pytest  # (children import this module without pytest in use)

    with pytest.raises(exc_type) as info:
        call(*args, **kwargs)
    assert type(info.value) is exc_type, info.value
    return info.value


def runtime_name(name):
    """A string equal to `name` that is not the interned object (and has no
    cached hash yet)."""
    built = "".join(list(name))
    assert built == name and built is not name
    return built


# Equal strings made as programs get them: sliced out of wider text (so of a
# narrower kind than their source), joined, decoded, interned.
STRING_MAKINGS = {
    "as built": lambda s: s,
    "sliced": lambda s: ("\U0010ffff" + s + "\uffff")[1:-1],
    "joined": lambda s: "".join([s[: len(s) // 2], s[len(s) // 2 :]]),
    "decoded utf-8": lambda s: s.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass"),
    "decoded utf-16": lambda s: s.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "surrogatepass"),
    "interned": lambda s: sys.intern("".join(list(s))),
}


def picture(value):
    """A comparable picture of a result: containers with their exact types,
    floats by repr (so -0.0, nan and 1 vs 1.0 vs True all differ)."""
    if type(value) in (list, tuple):
        return type(value), [picture(item) for item in value]
    if type(value) is float:
        return float, repr(value)
    return type(value), value


def assert_handed_out_alike(ours, plain, arg, got, want, shared=None):
    """What one call of ours (`got`) and of the plain expression (`want`) on
    `arg` hand out, beside their values: the argument itself on both sides
    or neither, and on a second call the one object that the plain
    expression hands out every time (`shared(want)` where ours is another,
    such as the module's own (None, None)) or a fresh object at each call."""
    assert (got is arg) == (want is arg), "the argument itself is returned on one side only"
    again, want_again = ours(arg), plain(arg)
    if want_again is want:
        expected = want if shared is None else shared(want)
        assert again is got is expected, "a shared result is not the shared object"
    else:
        assert again is not got, "one object handed out twice"


def show_on_terminal(request, *lines):
    """Writes `lines` to the terminal past the output capture: the summary
    a module gives at its end."""
    text = "\n".join(line for line in lines if line)
    if not text:
        return
    capture = request.config.pluginmanager.get_plugin("capturemanager")
    if capture is None:
        print(f"\n{text}")
        return
    with capture.global_and_fixture_disabled():
        print(f"\n{text}")
