"""The README's two benchmark tables, made from the recorded results: the
instruction counts of every version (bench/results/instructions.md and
bench/results/3.X/instructions.md) and the time ratios against the peers
on 10^6 items, of 3.12 and of the newest version recorded
(bench/results/peers.md and bench/results/3.X/peers.md); and the sentence
that counts the time-ratio targets held on each version.

    python bench/readme_tables.py            prints them
    python bench/readme_tables.py --write    puts them into README.md

Each stands in README.md between the marker lines
`<!-- NAME: made by bench/readme_tables.py -->` and `<!-- end of NAME -->`;
the suite checks that what stands there is what this script makes.
"""

import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cases  # noqa: E402

README = os.path.join(os.path.dirname(HERE), "README.md")
# The reference version first, then every other whose results are recorded.
VERSIONS = (cases.REFERENCE_VERSION,) + tuple(
    sorted((v for v in os.listdir(cases.RESULTS) if re.fullmatch(r"3\.\d+", v)),
           key=lambda v: int(v.split(".")[1])))


def results_of(version, name):
    path = os.path.join(cases.results_dir(version), name)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return f.read()


def cells_of(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def table_after(text, header_start):
    """The header's cells and the rows, as lists of cells, of the first
    markdown table in `text` whose header line starts with `header_start`."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(header_start))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        rows.append(cells_of(line))
    return cells_of(lines[start]), rows


def two_places(cell):
    return f"{float(cell):.2f}" if cell else ""


def counts_table():
    """vantrel / Python and vantrel / floor per call, every version recorded."""
    per_version = {}
    for version in VERSIONS:
        text = results_of(version, "instructions.md")
        if text is None:
            continue
        head, rows = table_after(text, "| function | input | vantrel | Python | floor |")
        python, floor = head.index("vantrel / Python"), head.index("vantrel / floor")
        per_version[version] = {(r[0], r[1]): (r[python], r[floor]) for r in rows}
    versions = list(per_version)
    head = ["function", "input"] + [f"{v}: / {w}" for v in versions for w in ("Python", "floor")]
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for function, size in per_version[versions[0]]:
        cells = [f"`{function}`", size]
        for v in versions:
            python, floor = per_version[v].get((function, size), ("", ""))
            cells += [two_places(python), two_places(floor)]
        out.append("| " + " | ".join(cells) + " |")
    return "\n".join(out)


def peers_rows(version):
    text = results_of(version, "peers.md")
    if text is None:
        return None, None
    _, by_case = table_after(text, "| function | input | against |")
    _, growth = table_after(text, "| items | kind | vantrel |")
    return by_case, growth


def target(old, new):
    """"<= bound (verdict on 3.12 / on the newest)" from two cells of the
    form "<= bound: verdict", or nothing where there is no target."""
    if not old:
        return ""
    bound, verdict = (part.strip() for part in old.rsplit(":", 1))
    newer = new.rsplit(":", 1)[1].strip() if new else "-"
    return f"{bound} ({verdict} / {newer})"


def shown(function, against):
    # The Python function's row repeats the floor's for every function whose
    # Python version is the floor's expression; capitalize_words' is not.
    return against != "the Python function" or function == "`capitalize_words`"


def peers_table():
    """Ratios on 10^6 items and the growth of process_list's time per item,
    3.12 beside the newest version recorded."""
    newest = next(v for v in reversed(VERSIONS) if v != VERSIONS[0] and peers_rows(v)[0])
    (old_cases, old_growth), (new_cases, new_growth) = peers_rows(VERSIONS[0]), peers_rows(newest)
    new_by_key = {(r[0], r[1], r[2]): r for r in new_cases}
    head = ["function", "input", "against", VERSIONS[0], newest, "target"]
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for row in old_cases:
        function, size, against = row[:3]
        if not size.startswith("1M") or not shown(function, against):
            continue
        new = new_by_key.get((function, size, against))
        cells = [function, size, against, f"{row[3]} ({row[4]})",
                 f"{new[3]} ({new[4]})" if new else "", target(row[5], new and new[5])]
        out.append("| " + " | ".join(cells) + " |")
    sizes = [int(r[0].replace(",", "")) for r in old_growth]
    smallest, largest = min(sizes), max(sizes)
    power = lambda n: f"10^{len(str(n)) - 1}"  # noqa: E731 - the sweep's sizes are powers of ten
    at_largest = lambda rows: {r[1]: r for r in rows if int(r[0].replace(",", "")) == largest}  # noqa: E731
    new_at_largest = at_largest(new_growth)
    for kind, row in at_largest(old_growth).items():
        new = new_at_largest.get(kind)
        cells = ["`process_list`", f"{kind}: time per item, {power(largest)} over {power(smallest)} items",
                 "", f"{row[2]} ({row[3]})", f"{new[2]} ({new[3]})" if new else "",
                 target(row[6], new and new[6])]
        out.append("| " + " | ".join(cells) + " |")
    return "\n".join(out)


def targets_held():
    """How many of the time-ratio targets hold on each version, as the
    README says it: 3.12 and the newest first, then those between."""
    held = {}
    for version in VERSIONS:
        # the count bench/peers.py wrote under its tables
        found = re.search(r"^Targets: (\d+) of (\d+) hold", results_of(version, "peers.md") or "", re.M)
        if found:
            held[version] = (int(found.group(1)), int(found.group(2)))
    totals = {total for _, total in held.values()}
    assert len(totals) == 1, f"the versions' records judge different targets: {held}"
    first, *middle, newest = held
    between = ", ".join(f"{v}: {held[v][0]}" for v in middle)
    return (f"Of the {totals.pop()} targets, {held[first][0]} hold on {first} and "
            f"{held[newest][0]} on {newest}" + (f" ({between})." if between else "."))


TABLES = {"instruction counts": counts_table, "peer ratios": peers_table, "targets held": targets_held}


def marked(name):
    return re.compile(rf"(<!-- {re.escape(name)}: made by bench/readme_tables.py -->\n)(.*?)(\n<!-- end of {re.escape(name)} -->)", re.S)


def readme_tables(readme_text):
    """{name: the table standing in the README}"""
    out = {}
    for name in TABLES:
        match = marked(name).search(readme_text)
        out[name] = match.group(2) if match else None
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--write", action="store_true", help="put the tables into README.md")
    args = parser.parse_args(argv)
    made = {name: make() for name, make in TABLES.items()}
    if not args.write:
        for name, table in made.items():
            print(f"{name}:\n{table}\n")
        return
    with open(README, encoding="utf-8") as f:
        text = f.read()
    for name, table in made.items():
        text, found = marked(name).subn(lambda m: m.group(1) + table + m.group(3), text)
        if not found:
            sys.exit(f"README.md has no marked place for the {name} table")
    with open(README, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
