"""Fixtures for the binding's tests: the example image, built once per session from the
source tree's examples/ with the romforge command the build made (ROMFORGE_BIN)."""
import os
import shutil
import subprocess

import pytest

import romforge

SOURCE = os.environ.get("ROMFORGE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("ROMFORGE_BIN", "")


@pytest.fixture(scope="session")
def example_conf(tmp_path_factory):
    """Path of a flash.conf (with its generated content) for the shipped example."""
    if not BIN or not os.access(BIN, os.X_OK):
        pytest.fail("ROMFORGE_BIN must name the built romforge command")
    work = tmp_path_factory.mktemp("example")
    for name in ("flash.conf", "boot.bin", "kernel.bin"):
        shutil.copy(os.path.join(SOURCE, "examples", name), work / name)
    subprocess.run(["bash", os.path.join(SOURCE, "scripts", "example.sh"), os.path.dirname(BIN),
                    str(work / "gen")], check=True, stdout=subprocess.DEVNULL)
    return work / "flash.conf"


@pytest.fixture(scope="session")
def example_image(example_conf, tmp_path_factory):
    """Path of the example image, saved once; tests copy it before changing anything."""
    out = tmp_path_factory.mktemp("image") / "flash.bin"
    cwd = os.getcwd()
    os.chdir(example_conf.parent)
    try:
        with romforge.Image.from_config(str(example_conf)) as image:
            image.save(str(out))
    finally:
        os.chdir(cwd)
    return out


@pytest.fixture(autouse=True)
def quiet():
    romforge.set_quiet(True)
    yield
    romforge.set_quiet(False)
