"""The extension module keeps its allocator to itself: it carries its own C++ runtime
with every symbol hidden and exports its init function alone, so the host's allocator
and the operator new of every other library stay untouched."""

import shutil
import subprocess
import sys
import textwrap

import pytest

from re_zizavezozi import _native


def tool_output(*args) -> str:
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


@pytest.mark.skipif(not shutil.which("nm") or not shutil.which("readelf"), reason="binutils needed")
def test_module_exports_only_its_init_function():
    path = _native.__file__
    needed = tool_output("readelf", "-d", path)
    if "libstdc++" in needed:
        pytest.skip("built with the standard allocation operators")
    assert "libmimalloc" not in needed, "opened locally at run time, never a link-time dependency"
    defined = [line.split()[-1] for line in tool_output("nm", "-D", "--defined-only", path).splitlines()
               if line.strip()]
    assert defined == ["PyInit__native"]


def test_a_module_on_the_shared_cpp_runtime_loaded_after_it_keeps_its_allocator():
    pytest.importorskip("_rz_probe")
    # The probe module uses the system's C++ runtime, which the module's own libraries load
    # first: its strings must still go back where they came from.
    script = textwrap.dedent("""
        from re_zizavezozi import _native
        import _rz_probe
        classes = _rz_probe.probe_classes()
        events = _native.parse_bytes(b'{"type":"user","uuid":"u","sessionId":"s","timestamp":"2025-01-02T03:04:05Z","message":{"content":"hi"}}\\n').events
        print(len(classes), len(events))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=None)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["3", "1"]
