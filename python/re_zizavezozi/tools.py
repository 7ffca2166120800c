"""Classes the native module declares under `re_zizavezozi.tools`."""

from ._reexport import names_for as _names_for

globals().update(_names_for(__name__))
__all__ = sorted(n for n in globals() if not n.startswith("_"))
