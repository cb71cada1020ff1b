"""Builds the romforge Python package: the pure-Python part from python/romforge and the
extension romforge._core, compiled by the project's own CMake build (target romforge_python).

    pip install --no-build-isolation .

ROMFORGE_BUILD_DIR names an already configured and built tree to take the extension from
instead of building one (the tests use it to check the packaging without a second build)."""
import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"project\(romforge VERSION (\d+\.\d+\.\d+)", f.read())
    return m.group(1) if m else "0.0.0"


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.environ.get("ROMFORGE_BUILD_DIR")
        if build:
            build = os.path.abspath(build)
        else:
            build = os.path.abspath(self.build_temp)
            jobs = str(len(os.sched_getaffinity(0)))
            subprocess.check_call(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                                   "-DROMFORGE_TESTS=OFF", "-DPython_EXECUTABLE=" + sys.executable])
            subprocess.check_call(["cmake", "--build", build, "--target", "romforge_python", "-j", jobs])
        built = glob.glob(os.path.join(build, "python", "romforge", "_core*.so"))
        if not built:
            raise RuntimeError("romforge: the extension was not built in " + build)
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    name="romforge",
    version=project_version(),
    description="Read, edit and save set-top-box flash images",
    packages=["romforge"],
    package_dir={"": "python"},
    package_data={"romforge": ["_core.pyi", "py.typed"]},
    ext_modules=[Extension("romforge._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    zip_safe=False,
)
