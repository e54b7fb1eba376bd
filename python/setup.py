"""Builds the compkit extension from the library's own sources.

The estimator, the suffix sorter, the xz adaptor and the morvel program's
block plan are compiled into the extension (C++ without exceptions and RTTI,
as the libraries are built, so the module needs no C++ runtime), and linked
with liblzma, libm and POSIX threads. The version is the project's, from the
project() call of the top-level CMakeLists.txt.
"""
import os
import pathlib
import re

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
# Every source of the compressor modules (the estimator's parts, the
# sorter's parts, the xz adaptor), the program's pure parts and its reading of a file.
LIBRARY_SOURCES = sorted(ROOT.glob("compressors/**/*.cpp")) + [
    ROOT / "programs" / "morvel_cli.c", ROOT / "programs" / "morvel_fd.c"]
# The modules' public headers, one folder each, as CMake installs them.
PUBLIC_HEADERS = [ROOT / "compressors" / "common" / "compressor.h",
                  ROOT / "compressors" / "xz" / "xz.h",
                  ROOT / "compressors" / "morvel" / "morvel.h"]
INCLUDE_DIRS = sorted({str(header.parent) for header in PUBLIC_HEADERS}) + [
    str(ROOT / "programs")]
# As the release build compiles the libraries; visibility hidden keeps their
# symbols inside the module.
COMMON_FLAGS = ["-O3", "-fvisibility=hidden", "-pthread"]
CXX_FLAGS = ["-std=c++20", "-fno-exceptions", "-fno-rtti",
             "-fno-threadsafe-statics"]
C_FLAGS = ["-std=c11"]


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*compkit\s+VERSION\s+([0-9.]+)", text)
    if not match:
        raise RuntimeError("no project(compkit VERSION ...) in CMakeLists.txt")
    return match.group(1)


class BuildLibraryIntoExtension(build_ext):
    """Compiles the C++ and C sources with their own language flags."""

    def build_extension(self, ext):
        # <compkit/NAME.h> for the modules' headers, as in CMake's build
        # tree: a folder of forwarding headers.
        generated = pathlib.Path(self.build_temp).resolve() / "include"
        (generated / "compkit").mkdir(parents=True, exist_ok=True)
        for header in PUBLIC_HEADERS:
            (generated / "compkit" / header.name).write_text(
                f'#include "{header}"\n')
        include_dirs = INCLUDE_DIRS + [str(generated)]
        objects = []
        for source in LIBRARY_SOURCES:
            flags = CXX_FLAGS if source.suffix == ".cpp" else C_FLAGS
            objects += self.compiler.compile(
                [str(source)], output_dir=self.build_temp,
                include_dirs=include_dirs,
                extra_postargs=COMMON_FLAGS + flags)
        ext.extra_objects = objects
        ext.include_dirs = include_dirs
        super().build_extension(ext)


VERSION = project_version()

setup(
    version=VERSION,
    packages=["compkit"],
    include_package_data=False,
    package_data={"compkit": ["py.typed", "*.pyi"]},
    ext_modules=[Extension(
        "compkit._compkit",
        sources=["compkit/_compkit.c"],
        include_dirs=INCLUDE_DIRS,
        define_macros=[("COMPKIT_VERSION", f'"{VERSION}"')],
        extra_compile_args=COMMON_FLAGS + C_FLAGS,
        extra_link_args=["-pthread"],
        libraries=["lzma", "m"],
        depends=[str(p) for p in LIBRARY_SOURCES],
    )],
    cmdclass={"build_ext": BuildLibraryIntoExtension},
    # COMPKIT_BUILD_BASE gives a build of its own a folder of its own (the
    # default, build/ here, is shared by every build from this tree).
    options={"build": {"build_base": os.environ.get("COMPKIT_BUILD_BASE",
                                                    "build")}},
)
