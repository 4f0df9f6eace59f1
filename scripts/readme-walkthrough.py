#!/usr/bin/env python3
"""Writes a demo run's output into the README's walkthrough.

    scripts/demo-run.sh build >demo.out && scripts/readme-walkthrough.py demo.out

Every "    $ COMMAND" line of the section "## A walkthrough" gets the demo's output of that
command as the indented lines after it (the block up to the next text line is replaced).
The demo test compares the two, so run this after a change of what the demo prints."""
import re
import sys


def demo_steps(text):
    """The steps in order, as (command, output lines)."""
    steps = []
    for line in text.split("\n"):
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
    # the closing pointer to the README follows the last step after a blank line
    last = steps[-1][1]
    while last and last[-1] == "":
        last.pop()
    if "" in last:
        del last[len(last) - 1 - last[::-1].index(""):]
    for _, lines in steps:
        while lines and lines[-1] == "":
            lines.pop()
    return steps


def main():
    steps = demo_steps(open(sys.argv[1]).read())
    order = 0  # the README shows the steps in the demo's order
    readme = open("README.md").read().split("\n")
    out, i, in_section, missing = [], 0, False, []
    while i < len(readme):
        line = readme[i]
        if line.startswith("## "):
            in_section = line == "## A walkthrough"
        if in_section and line.startswith("    $ "):
            command = line[6:]
            out.append(line)
            i += 1
            # skip the old block: indented lines and the blank lines inside it
            while i < len(readme) and (readme[i].startswith("    ") or (
                    readme[i] == "" and i + 1 < len(readme) and readme[i + 1].startswith("    ")
                    and not readme[i + 1].startswith("    $ "))):
                i += 1
            if order >= len(steps) or steps[order][0] != command:
                missing.append(command)
                continue
            out.extend(("    " + l).rstrip() if l else "" for l in steps[order][1])
            order += 1
            continue
        out.append(line)
        i += 1
    open("README.md", "w").write("\n".join(out))
    for command in missing:
        print("not the demo's next step: " + command, file=sys.stderr)
    for command, _ in steps[order:]:
        print("not in the README: " + command, file=sys.stderr)
    return 1 if missing or order < len(steps) else 0


if __name__ == "__main__":
    sys.exit(main())
