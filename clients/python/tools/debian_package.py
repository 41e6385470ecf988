"""Builds the Debian package python3-tessivo from the source tree, offline:

    python3 tools/debian_package.py OUT_DIR

The wheel (built by pip with the installed setuptools) is unpacked into
/usr/lib/python3/dist-packages, beside a /usr/bin/tessivo that runs the command line; the
package depends on Debian's python3 and python3-websockets. Prints the package's path.
"""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import zipfile

SOURCE = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = "python3-tessivo"
SITE = "usr/lib/python3/dist-packages"

COMMAND = """#!/usr/bin/python3
# The tessivo command line (python3 -m tessivo).
import sys

from tessivo.cli import main

sys.exit(main())
"""


def version() -> str:
    for line in (SOURCE / "pyproject.toml").read_text().splitlines():
        if line.startswith("version = "):
            return line.split('"')[1]
    raise SystemExit("no version in pyproject.toml")


def build_wheel(work: pathlib.Path) -> pathlib.Path:
    copy = work / "source"
    shutil.copytree(SOURCE, copy, ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build", "dist",
                                                                ".pytest_cache", "tests"))
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1")
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-q",
                    "-w", str(work / "wheel"), str(copy)], check=True, env=env)
    (wheel,) = (work / "wheel").glob("tessivo-*.whl")
    return wheel


def build(out: pathlib.Path) -> pathlib.Path:
    v = version()
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as temp:
        work = pathlib.Path(temp)
        wheel = build_wheel(work)
        root = work / "root"
        with zipfile.ZipFile(wheel) as archive:
            archive.extractall(root / SITE)
        dist_info = root / SITE / f"tessivo-{v}.dist-info"
        (dist_info / "INSTALLER").write_text("dpkg\n")
        (dist_info / "RECORD").unlink()  # dpkg owns the files; pip leaves them alone
        command = root / "usr" / "bin" / "tessivo"
        command.parent.mkdir(parents=True)
        command.write_text(COMMAND)
        docs = root / "usr" / "share" / "doc" / PACKAGE
        docs.mkdir(parents=True)
        shutil.copy(SOURCE / "README.md", docs / "README.md")
        shutil.copytree(SOURCE / "examples", docs / "examples", ignore=shutil.ignore_patterns("__pycache__"))
        for path in root.rglob("*"):
            path.chmod(0o755 if path.is_dir() or path == command else 0o644)
        size_kb = sum(p.stat().st_size for p in root.rglob("*") if p.is_file()) // 1024 + 1
        control = root / "DEBIAN" / "control"
        control.parent.mkdir()
        control.write_text(
            f"Package: {PACKAGE}\n"
            f"Version: {v}\n"
            "Architecture: all\n"
            "Section: python\n"
            "Priority: optional\n"
            "Maintainer: Tessivo developers <tessivo@localhost>\n"
            "Depends: python3 (>= 3.11), python3-websockets (>= 10.4)\n"
            f"Installed-Size: {size_kb}\n"
            "Description: Python client for the tessivo robot host\n"
            " The host's JSON-RPC API as Python: an asyncio and a blocking client, answers as\n"
            " dataclasses, the API's errors as exceptions, events and readings as iterators,\n"
            " and the command line tessivo.\n")
        target = out / f"{PACKAGE}_{v}_all.deb"
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", str(root), str(target)], check=True,
                       stdout=subprocess.DEVNULL)
    return target


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    print(build(pathlib.Path(sys.argv[1])))
