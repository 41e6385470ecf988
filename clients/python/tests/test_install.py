"""The package installs from the source tree into a scratch virtual environment and builds
as a wheel, with no network: only what Debian's packages bring."""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

SOURCE = pathlib.Path(__file__).resolve().parent.parent
# Any try to reach an index fails at once.
OFFLINE = {"PIP_NO_INDEX": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1", "http_proxy": "http://127.0.0.1:9",
           "https_proxy": "http://127.0.0.1:9", "PIP_NO_CACHE_DIR": "1"}


def run(args: list[str], cwd: pathlib.Path | None = None) -> str:
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "PYTHON"))}
    env.update(OFFLINE)
    done = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, f"{args}:\n{done.stdout}\n{done.stderr}"
    return done.stdout


@pytest.fixture(scope="module")
def source_copy(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """The source tree as a fresh checkout has it (a build writes into the tree it builds)."""
    copy = tmp_path_factory.mktemp("src") / "python"
    shutil.copytree(SOURCE, copy, ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build", "dist",
                                                                ".pytest_cache"))
    return copy


def test_installs_into_a_scratch_venv_without_network(source_copy: pathlib.Path, tmp_path: pathlib.Path) -> None:
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)])
    python = venv / "bin" / "python"
    run([str(python), "-m", "pip", "install", "--no-build-isolation", str(source_copy)])
    where = run([str(python), "-c", "import tessivo, tessivo.sync, pathlib; p = pathlib.Path(tessivo.__file__).parent;"
                 " print(p); print((p / 'py.typed').exists()); print(tessivo.__version__)"], cwd=tmp_path).split()
    assert where[0].startswith(str(venv)) and where[1] == "True" and where[2] == "1.0.0"
    assert run([str(venv / "bin" / "tessivo"), "--version"]).strip() == "tessivo 1.0.0"
    assert "move" in run([str(python), "-m", "tessivo", "--help"], cwd=tmp_path)
    run([str(python), "-m", "pip", "uninstall", "-y", "tessivo"])


def test_builds_a_wheel_with_its_type_marker(source_copy: pathlib.Path, tmp_path: pathlib.Path) -> None:
    run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-w", str(tmp_path),
         str(source_copy)])
    (wheel,) = tmp_path.glob("tessivo-1.0.0-py3-none-any.whl")
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        metadata = archive.read("tessivo-1.0.0.dist-info/METADATA").decode()
    for module in ("__init__", "__main__", "cli", "client", "errors", "models", "sync"):
        assert f"tessivo/{module}.py" in names
    assert "tessivo/py.typed" in names
    assert re.search(r"^Requires-Dist: websockets ?\(?>=10\.4\)?$", metadata, re.M)
    assert "Requires-Python: >=3.11" in metadata


def test_builds_the_debian_package_and_it_runs_from_where_it_installs(tmp_path: pathlib.Path) -> None:
    (deb,) = run([sys.executable, str(SOURCE / "tools" / "debian_package.py"), str(tmp_path / "out")]).split()
    assert deb.endswith("python3-tessivo_1.0.0_all.deb")
    fields = {f: run(["dpkg-deb", "-f", deb, f]).strip() for f in ("Package", "Version", "Architecture", "Depends")}
    assert fields == {"Package": "python3-tessivo", "Version": "1.0.0", "Architecture": "all",
                      "Depends": "python3 (>= 3.11), python3-websockets (>= 10.4)"}
    root = tmp_path / "root"
    run(["dpkg-deb", "-x", deb, str(root)])
    site = root / "usr/lib/python3/dist-packages"
    assert (site / "tessivo" / "py.typed").exists() and (site / "tessivo-1.0.0.dist-info" / "METADATA").exists()
    assert not list(site.rglob("__pycache__"))
    done = subprocess.run([sys.executable, str(root / "usr/bin/tessivo"), "--version"], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=str(site)), timeout=60)
    assert done.stdout == "tessivo 1.0.0\n", done.stderr


def test_the_readme_reference_is_written_from_the_docstrings() -> None:
    done = subprocess.run([sys.executable, str(SOURCE / "tools" / "reference.py"), "--check"], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def test_the_package_and_its_examples_type_check_strictly(tmp_path: pathlib.Path) -> None:
    env = dict(os.environ, MYPYPATH=str(SOURCE / "src"))
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path),
                           str(SOURCE / "src" / "tessivo"), *map(str, sorted((SOURCE / "examples").glob("*.py")))],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
