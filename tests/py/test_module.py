"""Loading `re_zizavezozi._native` and what its execution step adds."""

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


def test_package_modules_reexport_by_module_path():
    from re_zizavezozi import command, models, tools

    for module in (models, tools, command):
        for name in module.__all__:
            assert getattr(module, name).__module__ == module.__name__
