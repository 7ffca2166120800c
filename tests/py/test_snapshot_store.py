"""NativeSnapshotStore and SnapshotCancellation: argument types, the interpreter lock, the
error conversion and the round trips of the snapshot protocol over temporary transcripts."""

import inspect
import threading

import pytest

from re_zizavezozi import _native


# ---- SnapshotCancellation ----

def test_cancellation_takes_no_arguments_and_cancelling_twice_changes_nothing():
    flag = _native.SnapshotCancellation()
    assert flag.cancel() is None
    assert flag.cancel() is None
    with pytest.raises(TypeError):
        _native.SnapshotCancellation(1)
    assert str(inspect.signature(_native.SnapshotCancellation)) == "()"
    assert _native.SnapshotCancellation.cancel.__doc__ is None
    with pytest.raises(TypeError):
        type("Sub", (_native.SnapshotCancellation,), {})


def test_cancel_may_be_called_from_any_thread():
    flag = _native.SnapshotCancellation()
    threads = [threading.Thread(target=flag.cancel) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
