"""Gathers the native classes and functions declared under one of the package's modules."""

from . import _native


def names_for(module_path: str) -> dict:
    found = {}
    for name in _native.__all__:
        obj = getattr(_native, name)
        if getattr(obj, "__module__", None) == module_path:
            found[name] = obj
    return found
