"""The requirements of extras of pyproject.toml, one a line, with the extras
they name (vantrel[NAME]) spelt out: for an environment that takes the
packages but builds vantrel its own way (pip install -r).

    python tools/extra_requirements.py EXTRA...
"""

import pathlib
import re
import sys
import tomllib

PYPROJECT = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"


def requirements(extras, table, seen=()):
    out = []
    for extra in extras:
        if extra not in table:
            sys.exit(f"extra_requirements.py: no extra {extra!r} in {PYPROJECT}")
        if extra in seen:
            continue  # a cycle of extras: each is spelt out once
        for requirement in table[extra]:
            own = re.fullmatch(r"vantrel\[([\w,\s-]+)\]", requirement)
            if own:
                names = [n.strip() for n in own.group(1).split(",")]
                out += requirements(names, table, seen + (extra,))
            else:
                out.append(requirement)
    return out


def main(extras):
    if not extras:
        sys.exit(__doc__)
    with open(PYPROJECT, "rb") as f:
        table = tomllib.load(f)["project"]["optional-dependencies"]
    print("\n".join(dict.fromkeys(requirements(extras, table))))


if __name__ == "__main__":
    main(sys.argv[1:])
