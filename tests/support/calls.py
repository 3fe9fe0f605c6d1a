"""Small helpers for making a call and looking at what it gave."""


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


def picture(value):
    """A comparable picture of a result: containers with their exact types,
    floats by repr (so -0.0, nan and 1 vs 1.0 vs True all differ)."""
    if type(value) in (list, tuple):
        return type(value), [picture(item) for item in value]
    if type(value) is float:
        return float, repr(value)
    return type(value), value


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
