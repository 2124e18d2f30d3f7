"""The package installs with pip (pyproject.toml, setuptools) and imports from
anywhere, with nothing but the standard library."""

import importlib.util
import json
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.dirname(HERE)


def test_pip_installs_the_package_into_a_venv(tmp_path):
    for module in ("pip", "setuptools", "venv"):
        # found, not imported: setuptools replaces distutils when imported
        if importlib.util.find_spec(module) is None:
            if os.environ.get("CI"):
                pytest.fail("no %s for %s" % (module, sys.executable))
            pytest.skip("no %s for %s" % (module, sys.executable))
    # a copy: the build leaves its files beside the sources
    src = tmp_path / "src"
    shutil.copytree(PACKAGE, src, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    venv = tmp_path / "venv"
    # the system's pip and setuptools, seen from the venv; nothing fetched
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)],
                   check=True, timeout=60)
    python = str(venv / "bin" / "python")
    out = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
                          str(src)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = subprocess.run([python, "-c", "import dflib, json, sys; print(json.dumps([dflib.__file__, "
                          "dflib.__version__, sorted(m for m in sys.modules if m.split('.')[0] == 'dflib')]))"],
                         cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    where, version, modules = json.loads(out.stdout.splitlines()[-1])
    assert where.startswith(str(venv)), where
    assert version == "1.0.0"
    assert modules == ["dflib", "dflib.device", "dflib.service"]
