"""The six functions, once: where each lives, its parameter, the lines its
traceback entries carry (its def line and a line per step of its body), its
docstring, and one call that shows it works.

The libraries are imported only when a function object is asked for, so a
child can import this before it tests a fresh import.
"""

import importlib
import tokenize  # noqa: F401 - see entries()
import traceback
from typing import NamedTuple

SHORTS = ("textops", "seqops")
SOURCES = tuple(f"vantrel/{short}" for short in SHORTS)


class Step(NamedTuple):
    """A step of a function's body, at a line of its own: "truth" (the
    argument's truth test), "empty" (the result for a false argument) or
    "work" (the result for a true one)."""

    name: str
    line: int
    fails: bool = True  # False where the step hands out a constant and cannot fail


class Function(NamedTuple):
    short: str  # the module: "textops" or "seqops"
    name: str
    param: str
    line: int  # the def line, which a binding failure carries
    steps: tuple  # the body's Steps in order, one line each; the work step last
    doc: str
    smoke: tuple  # (argument, result): one call that shows the function works

    @property
    def module_name(self):
        return f"vantrel.{self.short}"

    @property
    def module(self):
        return importlib.import_module(self.module_name)

    @property
    def func(self):
        return getattr(self.module, self.name)

    @property
    def source(self):
        return f"vantrel/{self.short}"

    @property
    def qualified(self):
        return f"{self.module_name}.{self.name}"

    @property
    def body_lines(self):
        """The lines a failure in the body can carry, in order."""
        return tuple(step.line for step in self.steps if step.fails)

    def line_of(self, step):
        (line,) = [s.line for s in self.steps if s.name == step]
        return line

    @property
    def work_line(self):
        return self.line_of("work")

    def step_entry(self, step):
        """Our traceback entry of a failure at `step`."""
        return self.entry(self.line_of(step))

    def entry(self, line=None):
        """Our traceback entry at `line` (by default the def line)."""
        return (self.source, self.line if line is None else line, self.qualified)

    @property
    def body_entries(self):
        """Every entry list a failure in the body can carry, outermost first."""
        lists = [[self.entry(line)] for line in self.body_lines]
        if self.name == "capitalize_words":
            lists.append([self.entry(self.work_line), GENEXPR])
        return lists


FUNCTIONS = (
    Function("textops", "reverse_string", "text", 1, (Step("work", 3),), "Reverse a string", ("abc", "cba")),
    Function("textops", "capitalize_words", "text", 5, (Step("work", 7),), "Capitalize first letter of each word",
             ("ab cd", "Ab Cd")),
    Function("textops", "remove_spaces", "text", 9, (Step("work", 11),), "Remove all spaces from a string",
             (" a b ", "ab")),
    # process_list allocates its empty result; the other two hand out a constant
    Function("seqops", "process_list", "data", 1, (Step("truth", 3), Step("empty", 4), Step("work", 5)),
             "Process a list of numbers by sorting and removing duplicates", ([3, 1, 3], [1, 3])),
    Function("seqops", "find_max_min", "data", 7, (Step("truth", 9), Step("empty", 10, False), Step("work", 11)),
             "Find maximum and minimum values in a list", ([3, 1, 2], (3, 1))),
    Function("seqops", "calculate_average", "data", 13,
             (Step("truth", 15), Step("empty", 16, False), Step("work", 17)),
             "Calculate the average of a list of numbers", ([1, 2], 1.5)),
)
BY_NAME = {fn.name: fn for fn in FUNCTIONS}
NAMES = tuple(BY_NAME)
# The walk of capitalize_words adds an entry of its own inside the function's.
GENEXPR = ("vantrel/textops", BY_NAME["capitalize_words"].work_line, "genexpr")


def of_module(short):
    """The functions of one module, in the order it binds them."""
    found = [fn for fn in FUNCTIONS if fn.short == short]
    assert found, short
    return found


def ours():
    """name -> our function object (imports the libraries)."""
    return {fn.name: fn.func for fn in FUNCTIONS}


def init_entry(short, line=1):
    """The entry a failure of module execution carries."""
    return (f"vantrel/{short}", line, f"init vantrel.{short}")


def main_flag_name(short):
    """The int32 each library exports that, set, makes module execution
    name the module "__main__"."""
    return f"module_is_main_vantrel__{short}"


def main_flag(spec):
    """The exported flag of the library that `spec` finds, to read and set."""
    import ctypes

    library = ctypes.CDLL(spec.origin)
    return ctypes.c_int32.in_dll(library, main_flag_name(spec.name.rpartition(".")[2]))


# The modules' own refusals at import.
INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)


def reinitialisation_refused(short):
    """The message of an exec run with a second module object."""
    return f"Module '{short}' has already been imported. Re-initialisation is not supported."


def entries(exc):
    """The (filename, lineno, name) triples of our own traceback entries,
    innermost last, as traceback.extract_tb gives them. (Its line lookup
    imports tokenize on first use, which needs builtins.max: imported with
    this module, it is there for the children that delete max.)"""
    return [
        (frame.filename, frame.lineno, frame.name)
        for frame in traceback.extract_tb(exc.__traceback__)
        if frame.filename in SOURCES
    ]


class Echo:
    """Subscripting gives back the key: reversing one shows the shared slice."""

    def __getitem__(self, key):
        return key
