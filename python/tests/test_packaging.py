"""`pip install --no-build-isolation .` from the source tree gives an importable package (into a
virtual environment that sees the system's setuptools; the extension is taken from the build
the tests run in, so the packaging is checked without compiling the library a second time)."""
import os
import subprocess
import sys

import romforge


def test_pip_install_from_source_tree(tmp_path):
    source = os.environ["ROMFORGE_SOURCE_DIR"]
    build = os.path.dirname(os.environ["ROMFORGE_BIN"])
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    env = dict(os.environ, ROMFORGE_BUILD_DIR=build)
    env.pop("PYTHONPATH", None)
    subprocess.run([str(venv / "bin" / "pip"), "install", "-q", "--no-build-isolation", "--no-index",
                    source], check=True, env=env, cwd=tmp_path)
    out = subprocess.run([str(venv / "bin" / "python"), "-c",
                          "import romforge, os; print(romforge.version()); "
                          "print(os.path.isfile(os.path.join(os.path.dirname(romforge.__file__), '_core.pyi')))"],
                         check=True, env=env, cwd=tmp_path, capture_output=True, text=True).stdout.split()
    assert out == [romforge.version(), "True"]
