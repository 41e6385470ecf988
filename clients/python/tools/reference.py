"""Writes the API reference of README.md from the docstrings: everything between the
``<!-- reference -->`` and ``<!-- /reference -->`` lines.

    python3 tools/reference.py          # rewrite README.md
    python3 tools/reference.py --check  # exit 1 when README.md is not up to date
"""

from __future__ import annotations

import inspect
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(HERE / "src"))

import tessivo  # noqa: E402
import tessivo.sync  # noqa: E402

START, END = "<!-- reference -->", "<!-- /reference -->"


def _doc(obj: object) -> str:
    """The docstring as Markdown: roles and literals as code, ``::`` blocks fenced."""
    text = inspect.cleandoc(obj.__doc__ or "").strip()
    text = re.sub(r":(?:class|meth|func|attr):`~?(?:tessivo\.)?([^`]+)`", r"`\1`", text)
    text = text.replace("``", "`")
    out: list[str] = []
    block = False
    for line in text.splitlines():
        if block and line and not line.startswith("    "):
            out += ["```", ""]
            block = False
        if line.rstrip().endswith("::") and not block:
            head = line.rstrip()[:-2].rstrip()
            if head:
                out += [head + ":", ""]
            elif out and out[-1] != "":
                out.append("")
            out.append("```python")
            block = True
            continue
        out.append(line[4:] if block else line)
    if block:
        out.append("```")
    return "\n".join(out).replace("```python\n\n", "```python\n").replace("\n\n```\n", "\n```\n").strip()


def _first(obj: object) -> str:
    """The first paragraph of the docstring on one line."""
    return " ".join(_doc(obj).split("\n\n")[0].split())


def _signature(name: str, function: object) -> str:
    text = str(inspect.signature(function))  # type: ignore[arg-type]
    text = re.sub(r"\((self|cls)(, )?", "(", text).replace("'", "")
    prefix = "async " if inspect.iscoroutinefunction(function) else ""
    return f"{prefix}{name}{text}"


def _methods(cls: type, title: str) -> list[str]:
    out = [f"### {title}", "", _doc(cls), ""]
    for name, member in cls.__dict__.items():
        if name.startswith("_"):
            continue
        function = member.__func__ if isinstance(member, classmethod) else member
        if not callable(function):
            continue
        out += [f"#### `{_signature(name, function)}`", "", _doc(function), ""]
    return out


def reference() -> str:
    lines: list[str] = []
    lines += _methods(tessivo.Robot, "`tessivo.Robot`")
    lines += _methods(tessivo.Scripts, "`robot.scripts`")
    lines += _methods(tessivo.Poses, "`robot.poses`")
    lines += _methods(tessivo.Sequences, "`robot.sequences`")
    lines += _methods(tessivo.EventStream, "`tessivo.EventStream`")
    lines += _methods(tessivo.ReadingStream, "`tessivo.ReadingStream`")
    lines += ["### `tessivo.sync`", "", _doc(tessivo.sync), ""]
    for name in ("Robot", "Stream", "Subscription"):
        cls = getattr(tessivo.sync, name)
        extra = [n for n, m in cls.__dict__.items() if not n.startswith("_") and callable(m)
                 and not hasattr(tessivo.Robot, n)]
        lines += [f"#### `tessivo.sync.{name}`", "", _doc(cls), ""]
        for n in extra:
            lines += [f"- `{_signature(n, cls.__dict__[n])}`: {_first(cls.__dict__[n])}"]
        lines += [""]
    lines += ["### Answers", ""]
    for name in tessivo.models.__all__:
        cls = getattr(tessivo, name)
        fields = ", ".join(f"`{f}`" for f in getattr(cls, "__dataclass_fields__", {}) if f != "raw")
        lines += [f"- `{name}`" + (f" ({fields})" if fields else "") + f": {_first(cls)}"]
    lines += ["", "### Exceptions", ""]
    for name in tessivo.errors.__all__:
        cls = getattr(tessivo, name)
        if not isinstance(cls, type):
            continue
        base = cls.__bases__[0].__name__
        lines += [f"- `{name}` ({base}): {' '.join(_doc(cls).split())}"]
    return "\n".join(lines).rstrip() + "\n"


def main() -> int:
    readme = HERE / "README.md"
    text = readme.read_text()
    head, rest = text.split(START + "\n", 1)
    _, tail = rest.split(END, 1)
    new = head + START + "\n\n" + reference() + "\n" + END + tail
    if "--check" in sys.argv:
        if new != text:
            print("README.md's reference is not up to date: run python3 tools/reference.py", file=sys.stderr)
            return 1
        return 0
    readme.write_text(new)
    return 0


if __name__ == "__main__":
    sys.exit(main())
