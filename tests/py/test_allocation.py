"""The extension module keeps its allocator to itself: it carries its own C++ runtime
with every symbol hidden and exports its init function alone, so the host's allocator
and the operator new of every other library stay untouched."""

import os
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


def test_threads_that_parse_and_tail_fit_an_address_space_limit(tmp_path):
    # Each thread that calls in may reserve little beyond what a plain Python thread does
    # (its stack and the C library's arena, some 72 MiB): under this limit 48 threads must
    # all be alive in the module's calls at once.
    path = tmp_path / "s.jsonl"
    line = '{"type":"user","uuid":"u","sessionId":"s","timestamp":"2025-01-02T03:04:05Z","message":{"content":"hi"}}'
    path.write_text((line + "\n") * 20)
    script = textwrap.dedent("""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (6_000_000_000, 6_000_000_000))
        import json, os, threading, time
        from re_zizavezozi import _native
        path = sys.argv[1]
        data = open(path, "rb").read()
        store = _native.NativeSnapshotStore(json.dumps({"max_retained_bytes": 64 << 20,
                                                        "reserved_hook_accounted_bytes": 8 << 20}))
        context = json.dumps({"claimant": "c", "admission": "review",
                              "authority": {"kind": "user", "effective_uid": str(os.geteuid())},
                              "registry_generation": store.default_registry_generation()})
        limits = {"max_read_bytes": 1 << 20, "max_source_read_bytes": 1 << 20, "max_events": 100,
                  "max_items": 100, "max_output_bytes": 1 << 20, "max_discovery_entries": 10, "max_sources": 4}
        inside = threading.Barrier(49)
        failed = []
        def work():
            try:
                assert len(_native.parse_bytes(data).events) == 20
                request = {"schema": "tc-transcript.snapshot/1", "id": "t", "operation": "tail", "path": path,
                           "count": 3, "deadline_unix_ms": int(time.time() * 1000) + 60_000, "limits": limits}
                reply = json.loads(store.request(json.dumps(request), context, _native.SnapshotCancellation()))
                assert reply["status"] == "ok", reply
            except BaseException as e:
                failed.append(repr(e))
            inside.wait()
        threads = [threading.Thread(target=work) for _ in range(48)]
        for t in threads:
            t.start()
        inside.wait()
        for t in threads:
            t.join()
        print(len(threads), failed)
        sys.exit(1 if failed else 0)
    """)
    out = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.split() == ["48", "[]"]


def test_parsing_needs_no_kept_memory_under_an_address_space_limit():
    # The memory kept across parses is mapped on the first parse, not at import: with the
    # address space held to a little more than the process uses after import, that mapping
    # is refused and parses still run, from the allocator's ordinary memory.
    script = textwrap.dedent("""
        import resource
        from re_zizavezozi import _native
        vm = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (vm + (48 << 20),) * 2)
        line = b'{"type":"user","uuid":"u","sessionId":"s","timestamp":"2025-01-02T03:04:05Z","message":{"content":"hi"}}\\n'
        for _ in range(3):
            print(len(_native.parse_bytes(line * 2000).events))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["2000"] * 3


def test_a_pool_under_an_address_space_limit_keeps_no_memory_and_streams_every_file(tmp_path):
    # Eight pool threads take some 900 MiB of address space of their own (stacks, the C
    # library's arenas, their first segments); with the regions kept across parses as well
    # (576 MiB) they would not fit in the room given here, so under a limit none is kept.
    path = tmp_path / "t.jsonl"
    path.write_text("".join(
        f'{{"type":"user","uuid":"u{i}","sessionId":"s","timestamp":"2025-01-02T03:04:05Z",'
        f'"message":{{"content":"{"x" * (i % 300)}"}}}}\n' for i in range(2000)))
    script = textwrap.dedent("""
        import resource, sys
        from re_zizavezozi import _native
        vm = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1280 << 20),) * 2)
        stream = _native.stream_parse([(sys.argv[1], 0.0)] * 200, 8)
        got = []
        while (transcript := stream.recv()) is not None:
            got.append(len(transcript.events))
        print(len(got), set(got))
    """)
    env = dict(os.environ, RE_ZIZAVEZOZI_PARSE_THREADS="8")
    out = subprocess.run([sys.executable, "-c", script, str(path)], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["200", "{2000}"]


@pytest.mark.parametrize("work", ["parse_bytes", "stream_parse"])
def test_memory_kept_across_parses_goes_back_once_the_work_ends(tmp_path, work):
    # Kept for the next call while calls come, the memory of rows that were dropped goes back
    # to the system within a bounded idle time: a process that has stopped parsing holds
    # about what it held before it began.
    path = tmp_path / "t.jsonl"
    path.write_text("".join(
        f'{{"type":"user","uuid":"u{i}","sessionId":"s","timestamp":"2025-01-02T03:04:05Z",'
        f'"message":{{"content":"{"x" * (i % 3000)}"}}}}\n' for i in range(20000)))
    script = textwrap.dedent("""
        import gc, sys, time
        from re_zizavezozi import _native
        def resident():
            return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmRSS:")) >> 10
        data = open(sys.argv[1], "rb").read()
        _native.parse_bytes(data[:4096])
        before = resident()
        if sys.argv[2] == "parse_bytes":
            held = [_native.parse_bytes(data) for _ in range(2)]
            peak = resident()
            del held
        else:
            stream = _native.stream_parse([(sys.argv[1], 0.0)] * 24, 8)
            peak = 0
            while (got := stream.recv()) is not None:
                peak = max(peak, resident())
            del stream, got
        gc.collect()
        deadline = time.monotonic() + 20
        while resident() > before + 24 and time.monotonic() < deadline:
            time.sleep(0.1)
        print(peak - before, resident() - before)
    """)
    env = dict(os.environ, RE_ZIZAVEZOZI_PARSE_THREADS="4")
    out = subprocess.run([sys.executable, "-c", script, str(path), work], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    peak, after = map(int, out.stdout.split())
    assert peak > 48, "the work held rows to give back"
    assert after <= 24, f"{after} MiB more than before the work, {peak} MiB at its peak"
