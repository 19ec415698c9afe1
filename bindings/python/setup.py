"""Build steps of the zovml package beyond what pyproject.toml declares.

When the package is built inside the ZovML source tree (bindings/python of a checkout) the
library itself is compiled with cmake into the build folder and shipped inside the package as
zovml/libzovml.so.1, so that `pip install ./bindings/python` gives a working module on a
machine where the library is not installed. ZOVML_BUNDLE chooses:

    auto (default)  build it when the source tree, cmake and a compiler are there; else say
                    so and install the module alone (it then loads the system's library)
    1               build it, and fail the install when that fails
    0               never: the module alone, for use with the libzovml1 package
"""
import glob
import os
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
MODE = os.environ.get("ZOVML_BUNDLE", "auto").strip().lower()
if MODE not in ("auto", "0", "1"):
    sys.exit(f"ZOVML_BUNDLE must be auto, 0 or 1, not {MODE!r}")


def _can_bundle() -> bool:
    if MODE == "0" or sys.platform == "win32":
        return False
    in_tree = os.path.isfile(os.path.join(SOURCE, "CMakeLists.txt")) and os.path.isfile(
        os.path.join(SOURCE, "include", "zovml.h"))
    if not in_tree or shutil.which("cmake") is None:
        if MODE == "1":
            sys.exit("ZOVML_BUNDLE=1: the ZovML source tree and cmake are needed to build the "
                     "library")
        print("zovml: not building the library (no source tree or no cmake); the module "
              "will load the installed libzovml.so.1", file=sys.stderr)
        return False
    return True


BUNDLE = _can_bundle()


class BinaryDistribution(Distribution):
    """A package holding a compiled library is specific to its platform."""

    def has_ext_modules(self) -> bool:
        return BUNDLE


class BuildPyWithLibrary(build_py):
    def run(self) -> None:
        super().run()
        copy = os.path.join(self.build_lib, "zovml", "libzovml.so.1")
        if not BUNDLE:
            # A copy left in the build folder by an earlier bundled build must not slip in.
            if os.path.exists(copy):
                os.remove(copy)
            return
        library = self._build_library()
        if library:
            shutil.copy2(library, copy)

    def _build_library(self) -> "str | None":
        build = os.path.join(os.path.abspath(self.build_lib), "..", "zovml-library")
        build = os.path.normpath(build)
        configure = ["cmake", "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DZOV_BUILD_TESTS=OFF"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        jobs = str(os.cpu_count() or 2)
        try:
            subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["cmake", "--build", build, "--target", "zovml", "-j", jobs],
                           check=True, stdout=subprocess.DEVNULL)
        except (OSError, subprocess.CalledProcessError) as e:
            if MODE == "1":
                raise
            print(f"zovml: building the library failed ({e}); the module will load the "
                  "installed libzovml.so.1", file=sys.stderr)
            return None
        built = sorted(glob.glob(os.path.join(build, "libzovml.so.1*")))
        return os.path.realpath(built[0]) if built else None


setup(distclass=BinaryDistribution, cmdclass={"build_py": BuildPyWithLibrary})
