"""Classes the native module declares under `re_zizavezozi.models`."""

from ._reexport import names_for as _names_for


class ReadOnlyDict(dict):
    """A ``dict`` whose top level cannot be changed: views are immutable, so the mappings
    they hand out must not drift from the record they were read from."""

    __slots__ = ()

    def _read_only(self, *args, **kwargs):
        raise TypeError(f"'{type(self).__name__}' object is read-only")

    __setitem__ = __delitem__ = __ior__ = _read_only
    clear = pop = popitem = setdefault = update = _read_only

    def __reduce__(self):
        return (type(self), (dict(self),))


globals().update(_names_for(__name__))
__all__ = sorted(n for n in globals() if not n.startswith("_"))
