"""A tour of vantrel: every function on a few inputs, then one failure."""

import traceback

from vantrel import seqops, textops


def show(function, argument):
    call = f"{function.__name__}({argument!r})"
    print(f"  {call:<36} -> {function(argument)!r}")


print("vantrel.textops")
show(textops.reverse_string, "hello")
show(textops.reverse_string, [1, 2, 3])
show(textops.reverse_string, range(4))
show(textops.capitalize_words, "  hello   WORLD  ")
show(textops.capitalize_words, "a\tb\nc")
show(textops.remove_spaces, " a b  c ")
show(textops.remove_spaces, "keeps\ttabs")

print("\nvantrel.seqops")
show(seqops.process_list, [3, 1, 3, 2, 1])
show(seqops.process_list, "banana")
show(seqops.find_max_min, [3, 1, 2])
show(seqops.find_max_min, [])
show(seqops.calculate_average, [1, 2, 3, 4])
show(seqops.calculate_average, [])

print("\nA failing call carries an entry for the function that failed:")
try:
    seqops.calculate_average(x for x in (1, 2))
except TypeError as exc:
    # The interpreter's own report, to stdout so that it keeps its place when
    # the output is piped, less the markers under a source line, which 3.12
    # and 3.13 draw differently.
    print("Traceback (most recent call last):")
    for frame in traceback.extract_tb(exc.__traceback__):
        print(f'  File "{frame.filename}", line {frame.lineno}, in {frame.name}')
        if frame.line:
            print(f"    {frame.line}")
    print("".join(traceback.format_exception_only(exc)), end="")
