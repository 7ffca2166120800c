"""The binding toolkit, exercised through the test-only probe module."""

import collections
import copy
import time
import weakref

import pytest

_rz_probe = pytest.importorskip("_rz_probe")
Pair, Base, Sealed = _rz_probe.probe_classes()


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "probe_bind() missing 1 required positional argument: 'b'"),
        ((), {}, "probe_bind() missing 2 required positional arguments: 'a' and 'b'"),
        ((1, 2, 3, 4), {}, "probe_bind() takes from 2 to 3 positional arguments but 4 were given"),
        ((1, 2), {"d": 1}, "probe_bind() got an unexpected keyword argument 'd'"),
        ((1, 2), {"a": 1}, "probe_bind() got multiple values for argument 'a'"),
    ],
)
def test_binding_failures_use_pythons_wording(args, kwargs, message):
    with pytest.raises(TypeError) as err:
        _rz_probe.probe_bind(*args, **kwargs)
    assert str(err.value) == message


def test_binding_by_position_keyword_and_default():
    assert _rz_probe.probe_bind(1, c=3, b=2) == (1, 2, 3)
    assert _rz_probe.probe_bind(1, 2) == (1, 2, None)
    assert _rz_probe.probe_bind(1, 2, None) == (1, 2, None)


def test_single_positional_count_wording():
    with pytest.raises(TypeError) as err:
        Pair("a", "b", "c")
    assert str(err.value) == "Pair.__new__() takes from 1 to 2 positional arguments but 3 were given"


def test_conversion_errors_name_the_argument():
    with pytest.raises(TypeError) as err:
        _rz_probe.probe_convert("x")
    assert str(err.value).startswith("argument 'n': ")
    with pytest.raises(TypeError) as err:
        _rz_probe.probe_convert(1, 1)
    assert str(err.value) == "argument 'flag': 'int' object is not an instance of 'bool'"
    with pytest.raises(TypeError) as err:
        Pair(None)
    assert str(err.value) == "argument 'left': 'None' is not an instance of 'str'"
    with pytest.raises(OverflowError):
        _rz_probe.probe_convert(2**70)
    assert _rz_probe.probe_convert(True, False) == (1, False)


def test_core_errors_and_panics():
    with pytest.raises(ValueError, match="^bad value$"):
        _rz_probe.probe_fail("value")
    # The argument is the missing item in single quotes, quotes included.
    with pytest.raises(KeyError) as missing:
        _rz_probe.probe_fail("key")
    assert missing.value.args == ("'no such key'",)
    for kind in ("invariant", "other"):
        with pytest.raises(BaseException) as err:
            _rz_probe.probe_fail(kind)
        assert not isinstance(err.value, Exception)
    with pytest.raises(BaseException) as err:
        _rz_probe.probe_fail("invariant")
    assert "the probe never asks for this" in str(err.value)


def test_value_protocol():
    a, b = Pair("x", 1), Pair("x", 1)
    assert a == b and not (a != b) and hash(a) == hash(b)
    assert a != Pair("x", 2)
    assert a != ("x", 1) and a != {"left": "x"}
    assert repr(a) == "Pair(left='x', right=1)"
    assert repr(Pair("q")) == "Pair(left='q', right=None)"
    assert copy.copy(a) is a and copy.deepcopy(a) is a
    with pytest.raises(TypeError):
        a.__deepcopy__()
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        hash(Pair("x", [1]))
    match a:
        case Pair(left, right):
            assert (left, right) == ("x", 1)


def test_type_objects():
    assert Pair.__module__ == "rz_probe.models" and Pair.__qualname__ == "Pair"
    assert Pair.__doc__ == "A pair of values."
    assert Pair.__text_signature__ == "(left, right=None)"
    assert Base.__doc__ is None
    # A class without a module path keeps its bare name and declares no module.
    assert Sealed.__qualname__ == "Sealed" and "__module__" not in Sealed.__dict__
    assert issubclass(Sealed, Base)
    p = Pair("x")
    with pytest.raises(AttributeError):
        p.other = 1
    with pytest.raises(TypeError):
        weakref.ref(p)
    with pytest.raises(TypeError):
        Sealed()

    class Sub(Base):
        pass

    with pytest.raises(TypeError):

        class Sub2(Sealed):
            pass

    with pytest.raises(TypeError):

        class Sub3(Pair):
            pass


def test_copy_methods_take_their_memo_by_style():
    from re_zizavezozi.command import Word
    from re_zizavezozi.tools import Hunk

    # The tool and command views name the memo `_memo` and carry text signatures; the
    # transcript views (and the probe's Pair) take one positional memo.
    for named in (Hunk("a", "b"), Word("w")):
        assert named.__deepcopy__(_memo={}) is named
        assert named.__deepcopy__(None) is named
        assert type(named).__deepcopy__.__text_signature__ == "($self, _memo)"
        assert type(named).__copy__.__text_signature__ == "($self)"
        with pytest.raises(TypeError):
            named.__deepcopy__()
    pair = Pair("x")
    assert pair.__deepcopy__({}) is pair
    with pytest.raises(TypeError):
        pair.__deepcopy__(_memo={})


# ---- callable_formats ----

class Flag:
    """Truthy, but not a bool."""
    def __bool__(self):
        return True


@pytest.mark.parametrize("value, expected", [
    ([], []),
    ((), []),
    ((("a", 1, None, True), ("b", None, [], False)), [("a", 1, None, True), ("b", None, [], False)]),
    # A tuple subclass is a tuple.
    ([collections.namedtuple("F", "name first second flag")("c", 2, 3, True)], [("c", 2, 3, True)]),
])
def test_callable_formats_accepted(value, expected):
    assert _rz_probe.probe_callable_formats(value) == expected


@pytest.mark.parametrize("value, message", [
    ("abc", "argument 'callable_formats': 'str' object is not an instance of 'Sequence'"),
    ({("a", 1, 2, True)}, "argument 'callable_formats': 'set' object is not an instance of 'Sequence'"),
    ([("a", 1, 2, 1)], "argument 'callable_formats': 'int' object is not an instance of 'bool'"),
    ([("a", 1, 2, Flag())], "argument 'callable_formats': 'Flag' object is not an instance of 'bool'"),
    ([("a", 1, 2)], "argument 'callable_formats': expected tuple of length 4, but got tuple of length 3"),
    ([["a", 1, 2, True]], "argument 'callable_formats': 'list' object is not an instance of 'tuple'"),
    ([(1, 1, 2, True)], "argument 'callable_formats': 'int' object is not an instance of 'str'"),
])
def test_callable_formats_refused(value, message):
    with pytest.raises(TypeError) as raised:
        _rz_probe.probe_callable_formats(value)
    assert str(raised.value) == message


def test_callable_formats_generator_is_not_a_sequence():
    with pytest.raises(TypeError, match="callable_formats"):
        _rz_probe.probe_callable_formats(f for f in [("a", 1, 2, True)])


def test_callable_formats_keep_their_objects_and_pass_foreign_errors():
    marker = object()
    [(name, first, second, flag)] = _rz_probe.probe_callable_formats([("n", marker, marker, False)])
    assert first is marker and second is marker and flag is False

    class Broken(list):
        def __len__(self):
            raise RuntimeError("no length")

        def __iter__(self):
            yield ("a", 1, 2, True)
            raise KeyError("gone")

    with pytest.raises(KeyError, match="gone"):
        _rz_probe.probe_callable_formats(Broken())

    class NoLength(list):
        def __len__(self):
            raise RuntimeError("no length")

    assert _rz_probe.probe_callable_formats(NoLength([("a", 1, 2, True)])) == [("a", 1, 2, True)]


class _Dropped:
    pass


def test_a_reference_dropped_without_the_lock_is_released_when_the_lock_is_taken_back():
    thing = _Dropped()
    alive = weakref.ref(thing)
    _rz_probe.probe_drop_on_thread(thing, True)
    del thing
    assert alive() is None


def test_a_reference_dropped_while_the_caller_keeps_the_lock_is_released_by_the_interpreter():
    # The dropping thread never takes the lock and the caller never gives it up: the
    # interpreter's own pending call empties the queue once the lock changes hands.
    thing = _Dropped()
    alive = weakref.ref(thing)
    _rz_probe.probe_drop_on_thread(thing, False)
    del thing
    for _ in range(1000):
        time.sleep(0)
        if alive() is None:
            break
    assert alive() is None
