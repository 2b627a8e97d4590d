"""What the installed package carries: type stubs and help."""

import ast
import inspect
from pathlib import Path

import qtxogif


def test_stubs_ship_and_name_every_public_function():
    folder = Path(qtxogif.__file__).parent
    assert (folder / "py.typed").is_file()
    stub = ast.parse((folder / "__init__.pyi").read_text())
    named = {node.name for node in stub.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    assert {"Error", "convert", "convert_file", "convert_legacy", "save"} <= named


FIRST_PARAMETERS = {"convert": "data", "convert_file": "src", "convert_legacy": "data", "save": "image"}


def test_every_function_has_help_and_a_signature():
    for name, first in FIRST_PARAMETERS.items():
        function = getattr(qtxogif, name)
        assert len(function.__doc__ or "") > 80, name
        assert next(iter(inspect.signature(function).parameters)) == first, name
    assert qtxogif.Error.__doc__ and qtxogif.__doc__


def test_the_module_stands_alone():
    # The library is compiled into the extension module: no libqtxogif.so
    # is needed at run time.
    core = Path(qtxogif._core.__file__).read_bytes()
    assert b"libqtxogif.so" not in core
    assert qtxogif.__version__.count(".") == 2
