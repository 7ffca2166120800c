"""Loading `re_zizavezozi._native` and what its execution step adds."""

import pydoc

import pytest

import re_zizavezozi
import re_zizavezozi._native as native


def test_snapshot_operation_error_is_a_runtime_error_of_module_native():
    err = native.SnapshotOperationError
    assert err.__module__ == "_native"
    assert issubclass(err, RuntimeError)
    assert err.__doc__ is None
    assert re_zizavezozi.SnapshotOperationError is err


def test_all_lists_every_added_name_in_order():
    assert "SnapshotOperationError" in native.__all__
    for name in native.__all__:
        assert hasattr(native, name)
    assert "Complete" not in native.__all__
    assert not hasattr(native, "__version__")
    assert native.__doc__ == ""


def test_all_begins_with_the_snapshot_surface_and_ends_with_the_classes_added_last():
    assert native.__all__[:7] == ["decode_snapshot_events", "decode_snapshot_projection", "SnapshotOperationError",
                                  "SnapshotCancellation", "NativeSnapshotStore", "NativeSnapshotScope",
                                  "stream_parse"]
    assert native.__all__[-5:] == ["ParseStream", "SpecMatcher", "WatchTailer", "NativeCorrectionLog",
                                   "NativeFeedbackStore"]
    assert len(native.__all__) == len(set(native.__all__))


def test_the_classes_of_native_name_their_module():
    for name in ("SnapshotCancellation", "NativeSnapshotStore", "NativeSnapshotScope"):
        cls = getattr(native, name)
        assert (cls.__module__, cls.__qualname__) == ("re_zizavezozi._native", name)
    # These keep their bare names (and so the texts of their errors), and still name a module.
    for name in ("ParseStream", "SpecMatcher", "WatchTailer", "NativeCorrectionLog", "NativeFeedbackStore"):
        cls = getattr(native, name)
        assert cls.__dict__["__module__"] == "re_zizavezozi._native"
        assert (cls.__name__, cls.__qualname__) == (name, name)
        assert f"class {name}" in pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert "NativeFeedbackStore" in pydoc.render_doc(native, renderer=pydoc.plaintext)
    assert native.ParseStream.__doc__ is None
    with pytest.raises(TypeError, match="^cannot create 'ParseStream' instances$"):
        native.ParseStream()


def test_package_modules_reexport_by_module_path():
    from re_zizavezozi import command, models, tools

    for module in (models, tools, command):
        for name in module.__all__:
            assert getattr(module, name).__module__ == module.__name__


class _LyingSequence:
    """A sequence whose __len__ claims far more items than it has."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


_LIARS = [
    ("stream_parse", lambda seq: list(native.stream_parse(seq, 2)), [("/nonexistent", 0.0)], "paths"),
    ("tool_facts", lambda seq: native.tool_facts(seq, 10), ["/nonexistent"], "paths"),
    ("command_prefixes", lambda seq: native.command_prefixes(seq), ["ls -l"], "commands"),
    ("score_short_circuit", lambda seq: native.score_short_circuit("{}", seq), [["a"]], "buckets"),
    ("session_activity_probe", lambda seq: native.session_activity_probe("/nonexistent", seq), ["Bash"],
     "waiting_tools"),
]


def test_a_sequence_whose_length_lies_is_an_ordinary_error():
    import sys
    for name, call, items, argument in _LIARS:
        for length in (2**62, sys.maxsize, 2**40):
            try:
                call(_LyingSequence(items, length))
            except Exception as error:  # the panic exception is not an Exception
                assert type(error) is ValueError, (name, error)
                assert str(error) == (f"argument '{argument}': the sequence's length {length} disagrees with its "
                                      f"items: item {len(items)} is missing"), name
            else:
                raise AssertionError(f"{name} accepted a sequence that ran short")
