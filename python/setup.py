"""Builds qtxogif._core with the library's sources compiled into it (static,
so that the installed module stands alone), from the project's source tree:
this folder's parent, or QTXOGIF_SOURCE_DIR."""

import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent


def source_root() -> Path:
    root = Path(os.environ.get("QTXOGIF_SOURCE_DIR") or HERE.parent).resolve()
    if not (root / "include" / "qtxogif.h").is_file() or not (root / "src").is_dir():
        sys.exit(
            f"qtxogif: the library's sources (include/, src/) are not in {root}: build from the "
            "python/ folder of a qtxogif checkout, or set QTXOGIF_SOURCE_DIR to the checkout"
        )
    return root


ROOT = source_root()


def project_version() -> str:
    """The version the project's CMakeLists.txt sets, its one place."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(\s*qtxogif\s+VERSION\s+([0-9.]+)", text)
    if not found:
        sys.exit("qtxogif: no version in CMakeLists.txt")
    return found.group(1)


VERSION = project_version()
CXX_FLAGS = ["-std=c++20", "-O2", "-Wall", "-Wextra", "-fvisibility=hidden", "-fvisibility-inlines-hidden"]
LIBRARY_MACROS = [("QTXOGIF_BUILDING", None), ("QTXOGIF_VERSION_STRING", f'"{VERSION}"')]


def is_gcc(command: str) -> bool:
    try:
        banner = subprocess.run([command, "--version"], capture_output=True, text=True, check=False).stdout
    except OSError:
        return False
    return "Free Software Foundation" in banner and "clang" not in banner


class BuildWithLibrary(build_ext):
    """Compiles the library's sources in parallel, then the module, and links
    them into one shared object. With GCC it links with link-time
    optimisation, as the project's own build does: the encoder's callbacks
    live in other files than their callers and only inline then."""

    def build_extension(self, ext):
        lto = os.environ.get("QTXOGIF_LTO", "1") != "0" and is_gcc(self.compiler.compiler_so[0])
        flags = CXX_FLAGS + (["-flto=auto"] if lto else [])
        ext.extra_compile_args = flags
        ext.extra_link_args = ["-flto=auto", "-O2"] if lto else []
        sources = sorted(str(p) for p in (ROOT / "src").rglob("*.cpp"))
        include_dirs = [str(ROOT / "include"), str(ROOT / "src")]

        def compile_one(source):
            return self.compiler.compile(
                [source], output_dir=self.build_temp, macros=LIBRARY_MACROS, include_dirs=include_dirs,
                debug=self.debug, extra_postargs=flags,
            )

        jobs = int(os.environ.get("QTXOGIF_BUILD_JOBS") or min(os.cpu_count() or 1, 8))
        with ThreadPoolExecutor(max_workers=max(jobs, 1)) as pool:
            ext.extra_objects = [obj for objects in pool.map(compile_one, sources) for obj in objects]
        ext.include_dirs = include_dirs
        super().build_extension(ext)


setup(
    version=VERSION,
    ext_modules=[Extension("qtxogif._core", sources=["src/core.cpp"], language="c++")],
    cmdclass={"build_ext": BuildWithLibrary},
)
