"""scripts/bootstrap's apt_get, run against a stand-in apt-get: a lock taken by another
installer after the look in /proc/locks is waited for, any other failure passes through."""

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def run_apt_get(tmp_path, lock, failures, message, status=100, timeout=30):
    """Runs `apt_get LOCK -- update -qq` with an apt-get on PATH that fails `failures` times
    with `message` on stderr and status `status`, then succeeds; its calls go to calls.log."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "apt-get"
    fake.write_text(f"""#!/bin/sh
echo "$DEBIAN_FRONTEND $*" >>{tmp_path}/calls.log
n=$(wc -l <{tmp_path}/calls.log)
if [ "$n" -le {failures} ]; then echo "{message}" >&2; exit {status}; fi
echo updated
""")
    fake.chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", SUDO="",
               RZ_APT_LOCK_TIMEOUT=str(timeout))
    done = subprocess.run(["bash", "-c", 'source scripts/bootstrap && apt_get "$0" -- update -qq', str(lock)],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=60)
    calls = (tmp_path / "calls.log").read_text().splitlines()
    return done, calls


def test_a_lock_taken_between_the_look_and_the_call_is_waited_for(tmp_path):
    lock = tmp_path / "lists" / "lock"
    held = f"E: Could not get lock {lock}. It is held by process 1234 (apt-get)"
    done, calls = run_apt_get(tmp_path, lock, 2, held)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "updated\n"
    assert len(calls) == 3 and calls[0].startswith("noninteractive -o DPkg::Lock::Timeout=")
    assert calls[0].endswith(" update -qq")
    # apt's own words are shown each time, the wait once for the one holder.
    assert done.stderr.count(held) == 2
    waiting = f"bootstrap: waiting up to 30 s for the package manager's lock {lock}, held by process 1234 (apt-get)"
    assert done.stderr.count(waiting) == 1, done.stderr


def test_a_lock_still_held_at_the_deadline_fails(tmp_path):
    lock = tmp_path / "lists" / "lock"
    held = f"E: Could not get lock {lock}. It is held by process 1234 (apt-get)"
    done, calls = run_apt_get(tmp_path, lock, 99, held, timeout=0)
    assert done.returncode == 1 and len(calls) == 1
    assert held in done.stderr
    assert (f"bootstrap: {lock} is still held by process 1234 (apt-get) after 0 s; "
            "run bootstrap again once it has finished") in done.stderr


@pytest.mark.parametrize("message", [
    "E: Unable to locate package nosuch",
    "E: Could not get lock /elsewhere/lock. It is held by process 1234 (apt-get)",
])
def test_any_other_failure_passes_through_at_once(tmp_path, message):
    done, calls = run_apt_get(tmp_path, tmp_path / "lists" / "lock", 1, message, status=42)
    assert done.returncode == 42 and len(calls) == 1
    assert done.stderr == message + "\n"
