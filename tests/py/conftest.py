"""Shared fixtures of the Python and command-line tests."""

import fcntl
import functools
import importlib.machinery
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def pytest_configure(config):
    # Every worker of a parallel run imports every test module, and pytest rewrites each
    # one's asserts as it does: some 7 CPU-s a worker. It takes a module's rewritten code from
    # the cache beside it where that is there, also where it writes none itself
    # (PYTHONDONTWRITEBYTECODE), so the controller, which imports no test module, writes that
    # cache once before the workers start; each worker runs the code it would have made.
    if (config.getoption("assertmode", "rewrite") == "rewrite" and not os.environ.get("PYTEST_XDIST_WORKER")
            and getattr(config.option, "numprocesses", None)):
        _write_rewritten_modules(config, _modules_collected(config))


def _modules_collected(config):
    """The test modules of this directory that the run's arguments name or lie under."""
    given = [pathlib.Path(config.invocation_params.dir, arg.split("::")[0]).resolve() for arg in config.args]
    return [m for m in sorted(pathlib.Path(__file__).resolve().parent.glob("test_*.py"))
            if any(m == g or g in m.parents for g in given)]


def _write_rewritten_modules(config, paths):
    try:
        from _pytest.assertion import rewrite
        state = config.stash[rewrite.assertstate_key]
        read, make, write = rewrite._read_pyc, rewrite._rewrite_test, rewrite._write_pyc
        cache_dir, tail, makedirs = rewrite.get_cache_dir, rewrite.PYC_TAIL, rewrite.try_makedirs
    except (ImportError, AttributeError, KeyError):
        return  # another pytest: each worker rewrites the modules itself, as it always did
    try:
        for path in paths:
            pyc = cache_dir(path) / (path.name[:-3] + tail)
            if read(path, pyc) is None and makedirs(pyc.parent):
                source_hash, code = make(path, config)
                write(state, code, source_hash, pyc)
    except (TypeError, ValueError):
        # Private functions whose signatures changed: the workers rewrite what is not cached.
        return


class _UnrewrittenLibrary:
    """Finds the property-testing library's modules as Python's own path finder does, ahead of
    pytest's import hook: pytest rewrites the asserts of every module of a plugin's
    distribution, that library's whole package among them (2 CPU-s in each process that
    imports it, each worker), though no test of ours lies there."""

    PACKAGE = "hypothesis"

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name == cls.PACKAGE or name.startswith(cls.PACKAGE + "."):
            return importlib.machinery.PathFinder.find_spec(name, path, target)
        return None


sys.meta_path.insert(0, _UnrewrittenLibrary)


def pytest_sessionfinish(session):
    # A worker's command-line fork server ends with the worker's session and is waited for,
    # so that the CPU time of the runs it served counts in the run's own.
    runner = sys.modules.get("cli_transcripts")
    if runner is not None:
        runner.stop_server()


@pytest.fixture
def examples_root() -> pathlib.Path:
    return ROOT / "examples"


@pytest.fixture(scope="session")
def session_tree(tmp_path_factory):
    """`session_tree(key, build)`: the directory `build(directory)` fills, made once for the
    whole run and shared by every worker process (the first to ask builds it under a lock;
    the others wait and take it). Tests only read it: one that changes the tree works on a
    copy (shutil.copytree keeps the bytes and the modification times). `key` names what
    `build` makes, so it changes whenever the build does."""
    base = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        # The workers' temporary directories share the run's own as their parent.
        base = base.parent
    base = base / "session-trees"
    base.mkdir(exist_ok=True)

    def tree(key, build):
        done = base / key
        with open(base / f"{key}.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not done.exists():
                making = base / f"{key}.making"
                if making.exists():
                    shutil.rmtree(making)
                making.mkdir()
                build(making)
                making.rename(done)
        return done

    return tree


@pytest.fixture
def write(tmp_path):
    """Writes the given transcript lines, each with its line feed, to a file of tmp_path;
    returns its path as a str."""
    def write_lines(*lines, name="s.jsonl"):
        path = tmp_path / name
        path.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
        return str(path)

    return write_lines


# The capabilities that let root read and search past file modes.
_MODE_OVERRIDES = (1 << 1) | (1 << 2)  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
_WITHOUT_OVERRIDES = ["--bounding-set=-dac_override,-dac_read_search"]


def _overrides_file_modes() -> bool:
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("CapEff:"):
                    return bool(int(line.split()[1], 16) & _MODE_OVERRIDES)
    except OSError:
        pass
    return os.geteuid() == 0


@functools.cache
def _can_drop_overrides() -> bool:
    setpriv = shutil.which("setpriv")
    return setpriv is not None and subprocess.run(
        [setpriv, *_WITHOUT_OVERRIDES, "true"], capture_output=True).returncode == 0


@pytest.fixture
def ran_bound_by_file_modes(request, tmp_path) -> bool:
    """For a test of what file modes refuse. Where this process reads past them (root, as CI
    runs), the test runs once more in a child pytest that keeps root but loses the two
    capabilities, so the modes bind it as they bind any user; the fixture asserts that child
    passed and is True, and the test returns at once. Elsewhere it is False and the test runs
    here."""
    if not _overrides_file_modes():
        return False
    if not _can_drop_overrides():
        pytest.skip("this process reads past file modes and cannot start one that does not")
    root = request.config.rootpath
    # The child runs one test and needs no plugin of the environment's (loading them, the
    # property-testing one above all, took most of its time).
    env = dict(os.environ, PYTEST_DISABLE_PLUGIN_AUTOLOAD="1")
    child = subprocess.run(
        [shutil.which("setpriv"), *_WITHOUT_OVERRIDES, sys.executable, "-m", "pytest", "-q",
         "-p", "no:cacheprovider", f"--basetemp={tmp_path / 'bound'}", "--rootdir", str(root),
         request.node.nodeid],
        cwd=root, capture_output=True, text=True, env=env)
    assert child.returncode == 0, child.stdout + child.stderr
    return True
