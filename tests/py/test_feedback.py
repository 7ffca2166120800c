"""NativeFeedbackStore driven under asyncio.run over temporary database files; its
errors are checked against Python's own sqlite3 module on the same statements."""

import asyncio
import os
import sqlite3
import struct

import pytest

from re_zizavezozi import _native

try:
    import sqlite_vec
except ImportError:  # pragma: no cover - the development requirements install it
    sqlite_vec = None

FILE_SCHEMA = "\nCREATE TABLE files (\n  path TEXT PRIMARY KEY,\n  mtime REAL NOT NULL\n);\n"
FEEDBACK_DDL = (
    "\nCREATE TABLE feedback_events (\n  id INTEGER PRIMARY KEY AUTOINCREMENT,\n  dedup_key TEXT NOT NULL UNIQUE,\n"
    "  source_kind TEXT NOT NULL,\n  session_id TEXT,\n  event_uuid TEXT,\n  occurred_at TEXT NOT NULL,\n"
    "  text TEXT NOT NULL,\n  payload_json TEXT,\n  context_json TEXT NOT NULL,\n  tc_version TEXT,\n"
    "  ingested_at TEXT NOT NULL\n);\nCREATE INDEX idx_feedback_source ON feedback_events(source_kind);\n"
    "CREATE INDEX idx_feedback_session ON feedback_events(session_id);\n")
VERDICT_DDL_TEMPLATE = (
    "\nCREATE TABLE {table} (\n  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  dedup_key TEXT NOT NULL REFERENCES feedback_events(dedup_key),\n  role TEXT NOT NULL,\n"
    "  prompt_version INTEGER NOT NULL,\n  model TEXT NOT NULL,\n  category TEXT NOT NULL,\n"
    "  {accepted} INTEGER NOT NULL,\n  {summary} TEXT NOT NULL,\n  confidence REAL NOT NULL,\n"
    "  rationale TEXT NOT NULL,\n  canonical_key TEXT,\n  fidelity TEXT NOT NULL CHECK(fidelity IN ('full','summary')),\n"
    "  judged_at TEXT NOT NULL,\n  UNIQUE(dedup_key, role, prompt_version)\n);\n"
    "CREATE INDEX idx_{table}_dedup ON {table}(dedup_key);\n")
VECTOR_DDL = ("\nCREATE TABLE verdict_vectors (vector_id INTEGER PRIMARY KEY, embedding BLOB);\n"
              "CREATE TABLE verdict_evidence (vector_id INTEGER, canonical_key TEXT, evidence_text TEXT,"
              " prompt_version INTEGER);\n")
DDL = (FEEDBACK_DDL + FILE_SCHEMA
       + VERDICT_DDL_TEMPLATE.format(table="verdicts", accepted="accepted", summary="summary") + VECTOR_DDL)


def make_store(path, **overrides):
    args = dict(path=str(path), schema_identity="test-feedback", schema_ddl=DDL, event_columns=[],
                extension_paths=[], verdict_table="verdicts", accepted_column="accepted",
                summary_column="summary", event_filter=None)
    args.update(overrides)
    return _native.NativeFeedbackStore(**args)


def run(body):
    return asyncio.run(body())


async def opened(path, **overrides):
    store = make_store(path, **overrides)
    await store.open()
    return store


def candidate(key, kind="k", at="2024-01-01", text="t"):
    return [key, kind, "sess", "uuid-" + key, at, text, None, "{}", "1.0", "now"]


def verdict(key, fidelity="full", role="judge", version=1, **changes):
    v = dict(dedup_key=key, role=role, prompt_version=version, model="m", category="c", accepted=True,
             summary="s", confidence=0.5, rationale="r", canonical_key=None, fidelity=fidelity, judged_at="j")
    v.update(changes)
    return v


def error_shape(exc):
    return (type(exc).__name__, str(exc), getattr(exc, "sqlite_errorcode", None),
            getattr(exc, "sqlite_errorname", None))


# --- opening ---------------------------------------------------------------------

@pytest.mark.parametrize("overrides, cls, message", [
    (dict(path="", schema_identity=""), sqlite3.OperationalError, "unable to open database file"),
    (dict(schema_identity=""), sqlite3.ProgrammingError, "feedback schema identity must contain 1..=256 bytes"),
    (dict(schema_identity="é" * 129), sqlite3.ProgrammingError, "feedback schema identity must contain 1..=256 bytes"),
    (dict(schema_ddl=" \n\t "), sqlite3.ProgrammingError, "feedback schema DDL is required"),
    (dict(schema_ddl="create table if not exists x (a)"), sqlite3.ProgrammingError,
     "feedback schema DDL contains forbidden 'IF NOT EXISTS'"),
    (dict(schema_ddl="CREATE TABLE x (a); -- drop table later\n"), sqlite3.ProgrammingError,
     "feedback schema DDL contains forbidden 'DROP TABLE'"),
    (dict(schema_ddl="ALTER TABLE y; CREATE TABLE IF NOT EXISTS x (a)"), sqlite3.ProgrammingError,
     "feedback schema DDL contains forbidden 'IF NOT EXISTS'"),
    (dict(schema_ddl="CREATE TABLE Re_Zizavezozi_Schema_V1_copy (a)"), sqlite3.ProgrammingError,
     "feedback schema DDL contains forbidden 'RE_ZIZAVEZOZI_SCHEMA_V1'"),
    (dict(event_columns=["ok", "bad-name"]), sqlite3.ProgrammingError,
     "invalid SQL identifier in store config: 'bad-name'"),
    (dict(extension_paths=[""]), sqlite3.ProgrammingError, "feedback schema extension path must not be empty"),
    (dict(verdict_table="ver-dicts"), sqlite3.ProgrammingError,
     "invalid SQL identifier in store config: 'ver-dicts'"),
    (dict(verdict_table="ver-dicts", schema_ddl="CREATE TABLE (broken"), sqlite3.OperationalError,
     'near "(": syntax error'),
])
def test_open_refusals(tmp_path, overrides, cls, message):
    async def body():
        config = dict(overrides)
        store = make_store(config.pop("path", tmp_path / "f.db"), **config)
        with pytest.raises(cls) as info:
            await store.open()
        assert str(info.value) == message
        if cls is sqlite3.OperationalError and message.startswith("unable"):
            assert (info.value.sqlite_errorcode, info.value.sqlite_errorname) == (14, "SQLITE_CANTOPEN")
        elif cls is sqlite3.ProgrammingError:
            assert not hasattr(info.value, "sqlite_errorcode")
        # Every later job is refused as on a closed database; close still resolves.
        with pytest.raises(sqlite3.ProgrammingError, match="Cannot operate on a closed database."):
            await store.execute("SELECT 1")
        assert await store.close() is None
    run(body)
    # Every refusal comes before the store's file is touched.
    assert not (tmp_path / "f.db").exists()


def test_identity_of_256_bytes_opens_and_the_second_open_checks(tmp_path):
    async def body():
        store = await opened(tmp_path / "f.db", schema_identity="é" * 128)
        assert await store.last_insert_rowid() == 1
        assert await store.sql("PRAGMA journal_mode") == [{"journal_mode": "wal"}]
        assert await store.sql("PRAGMA foreign_keys") == [{"foreign_keys": 1}]
        assert await store.sql("PRAGMA busy_timeout") == [{"timeout": 5000}]
        await store.close()
        again = await opened(tmp_path / "f.db", schema_identity="é" * 128)
        assert await again.last_insert_rowid() == 0
        await again.close()
        changed = make_store(tmp_path / "f.db", schema_identity="é" * 128, schema_ddl=DDL + "\n")
        with pytest.raises(sqlite3.DatabaseError,
                           match="SQLite schema identity does not match the exact compiled v1 schema"):
            await changed.open()
    run(body)


@pytest.mark.parametrize("given, effective", [(None, 5000), (0, 0), (2**31, 2**31 - 1), (2**64 - 1, 2**31 - 1)])
def test_busy_timeout_never_becomes_no_wait(tmp_path, given, effective):
    async def body():
        store = await opened(tmp_path / "f.db", busy_timeout_ms=given)
        assert await store.sql("PRAGMA busy_timeout") == [{"timeout": effective}]
        await store.close()
    run(body)


def test_constructor_checks_types_only():
    with pytest.raises(OverflowError):
        make_store("x.db", busy_timeout_ms=-1)
    with pytest.raises(TypeError, match="readonly"):
        make_store("x.db", readonly=1)
    with pytest.raises(TypeError, match="event_columns"):
        make_store("x.db", event_columns="abc")
    with pytest.raises(TypeError):
        _native.NativeFeedbackStore("x.db", "i", DDL, [], [], "verdicts", "accepted", "summary")
    assert not os.path.exists("x.db")


def test_readonly_creates_nothing_and_writes_nothing(tmp_path):
    async def body():
        missing = make_store(tmp_path / "no" / "f.db", readonly=True)
        with pytest.raises(sqlite3.OperationalError):
            await missing.open()
        assert not (tmp_path / "no").exists()
        (tmp_path / "empty.db").write_bytes(b"")
        empty = make_store(tmp_path / "empty.db", readonly=True)
        with pytest.raises(sqlite3.DatabaseError, match=r"^SQLite schema version is 0, expected exactly 1$"):
            await empty.open()
        assert (tmp_path / "empty.db").read_bytes() == b""
        writer = await opened(tmp_path / "f.db")
        await writer.insert_candidates([candidate("a")])
        await writer.close()
        reader = await opened(tmp_path / "f.db", readonly=True)
        assert [e["id"] for e in await reader.events()] == [1]
        with pytest.raises(sqlite3.OperationalError, match="readonly"):
            await reader.insert_candidates([candidate("b")])
        with pytest.raises(sqlite3.OperationalError):
            await reader.record_file("p", 1.0)
        await reader.close()
    run(body)


def test_files_are_private_and_uri_paths_stay_uris(tmp_path):
    async def body():
        os.chdir(tmp_path)
        store = await opened("file:" + str(tmp_path / "deep" / "f.db") + "?mode=rwc")
        await store.close()
    cwd = os.getcwd()
    try:
        run(body)
    finally:
        os.chdir(cwd)
    assert not (tmp_path / "file:").exists()
    assert os.stat(tmp_path / "deep").st_mode & 0o777 == 0o700
    assert os.stat(tmp_path / "deep" / "f.db").st_mode & 0o777 == 0o600


def test_parent_directory_failure_is_an_os_error(tmp_path):
    (tmp_path / "plain").write_text("")
    async def body():
        store = make_store(tmp_path / "plain" / "sub" / "f.db")
        with pytest.raises(NotADirectoryError) as info:
            await store.open()
        assert info.value.filename == str(tmp_path / "plain" / "sub")
    run(body)


# --- generic SQL and transactions ----------------------------------------------------

def test_errors_match_python_sqlite3(tmp_path):
    statements = [
        ("SELEC 1", []),
        ("SELECT * FROM nope", []),
        ("INSERT INTO files (path, mtime) VALUES (?, ?)", ["p", 1.0]),
        ("INSERT INTO files (path, mtime) VALUES (?, NULL)", ["q"]),
        ("INSERT INTO verdicts (dedup_key, role, prompt_version, model, category, accepted, summary, confidence,"
         " rationale, fidelity, judged_at) VALUES ('none', 'r', 1, 'm', 'c', 1, 's', 0.5, 'r', 'full', 'j')", []),
        ("INSERT INTO feedback_events (dedup_key, source_kind, occurred_at, text, context_json, ingested_at)"
         " VALUES ('k', 'x', 'a', 't', '{}', 'n')", []),
        ("UPDATE verdicts SET fidelity = 'other'", []),
        ("SELECT 1; SELECT 2", []),
        ("SELECT ?", [1, 2]),
        ("SELECT 1 -- note\n; SELECT 2", []),
        ("SELECT abs(-9223372036854775808)", []),
        ("SELECT json('{')", []),
    ]
    oracle = sqlite3.connect(tmp_path / "oracle.db", isolation_level=None)
    oracle.execute("PRAGMA foreign_keys = ON")
    oracle.executescript(DDL)
    oracle.execute("INSERT INTO files (path, mtime) VALUES ('p', 0.0)")
    ours = []
    async def body():
        store = await opened(tmp_path / "f.db")
        await store.execute("INSERT INTO files (path, mtime) VALUES ('p', 0.0)")
        for sql, params in statements:
            try:
                await store.execute(sql, params)
                ours.append(None)
            except Exception as exc:  # noqa: BLE001 - compared below
                ours.append(error_shape(exc))
        await store.close()
    run(body)
    for (sql, params), mine in zip(statements, ours):
        try:
            oracle.execute(sql, params).fetchall()
            theirs = None
        except Exception as exc:  # noqa: BLE001
            theirs = error_shape(exc)
        assert mine == theirs, sql


def test_rows_and_bindings(tmp_path):
    async def body():
        store = await opened(tmp_path / "f.db")
        assert await store.sql("SELECT 1 AS a, 2 AS A") == [{"a": 1, "A": 1}]
        assert await store.sql("SELECT NULL AS n, x'00ff' AS b, 1.5 AS r, 'é' AS t") == [
            {"n": None, "b": b"\x00\xff", "r": 1.5, "t": "é"}]
        assert await store.execute("") == 0
        assert await store.execute("-- only a comment", [1, 2, 3]) == 0
        with pytest.raises(sqlite3.ProgrammingError, match="The current statement uses 0, and there are 1 supplied."):
            await store.execute("SELECT 1", [1])
        row = (await store.sql("SELECT ? AS a, ? AS b, ? AS c, ? AS d, ? AS e", [None, b"", "s", True, 2.5]))[0]
        assert row == {"a": None, "b": b"", "c": "s", "d": 1, "e": 2.5}
        with pytest.raises(OverflowError, match="Python int too large to convert to SQLite INTEGER"):
            store.execute("SELECT ?", [2**63])
        for bad, name in [(bytearray(b"x"), "bytearray"), ([1], "list")]:
            with pytest.raises(sqlite3.ProgrammingError) as info:
                store.execute("SELECT ?, ?", [1, bad])
            assert str(info.value) == f"Error binding parameter 2: type '{name}' is not supported"
        with pytest.raises(TypeError):
            store.sql("SELECT ?", {"a": 1})
        with pytest.raises(sqlite3.OperationalError) as info:
            await store.sql("SELECT CAST(x'61ff' AS TEXT) AS col")
        assert str(info.value) == "Could not decode to UTF-8 column 'col' with text 'a\ufffd'"
        assert await store.sql("INSERT INTO files VALUES ('x', 1) RETURNING path") == [{"path": "x"}]
        await store.close()
    run(body)


def test_transactions_and_scripts(tmp_path):
    async def body():
        store = await opened(tmp_path / "f.db")
        with pytest.raises(sqlite3.IntegrityError):
            await store.executemany("INSERT INTO files VALUES (?, ?)", [["a", 1], ["a", 2], ["b", 3]])
        assert await store.sql("SELECT path FROM files") == [{"path": "a"}]
        assert await store.executemany("INSERT INTO files VALUES (?, ?)", []) == 0
        assert await store.executemany("INSERT INTO files VALUES (?, ?)", [["c", 1], ["d", 2]]) == 2
        with pytest.raises(sqlite3.OperationalError, match="no transaction is active"):
            await store.commit()
        await store.begin_immediate()
        with pytest.raises(sqlite3.ProgrammingError, match="cannot executescript\\(\\) while a transaction is open"):
            await store.executescript("SELECT 1;")
        await store.execute("DELETE FROM files")
        await store.rollback()
        assert len(await store.sql("SELECT path FROM files")) == 3
        await store.executescript("INSERT INTO files VALUES ('e', 1); INSERT INTO files VALUES ('f', 1);")
        assert len(await store.sql("SELECT path FROM files")) == 5
        # A transaction ended through SQL text leaves the flag set.
        await store.begin_immediate()
        await store.execute("COMMIT")
        with pytest.raises(sqlite3.ProgrammingError):
            await store.executescript("SELECT 1;")
        with pytest.raises(sqlite3.OperationalError):
            await store.commit()
        with pytest.raises(sqlite3.DatabaseError) as info:
            await store.execute("CREATE TABLE z (a)")
        assert (str(info.value), info.value.sqlite_errorcode, info.value.sqlite_errorname) == (
            "not authorized", 23, "SQLITE_AUTH")
        await store.execute("CREATE TEMP TABLE z (a)")
        await store.close()
    run(body)


def test_close_rolls_back_an_open_transaction(tmp_path):
    async def body():
        store = await opened(tmp_path / "f.db")
        await store.begin_immediate()
        await store.record_file("p", 1)
        await store.close()
        again = await opened(tmp_path / "f.db")
        assert await again.file_mtimes() == []
        await again.close()
    run(body)


# --- files and statistics --------------------------------------------------------------

def test_files_and_stats(tmp_path):
    async def body():
        store = await opened(tmp_path / "f.db")
        assert await store.stats() == (0, 0, [])
        assert await store.file_mtimes() == []
        await store.record_file("p", 1)
        await store.record_file("p", 2.5)
        await store.record_file("q", 3)
        assert sorted((r["path"], r["mtime"]) for r in await store.file_mtimes()) == [("p", 2.5), ("q", 3.0)]
        assert all(type(r["mtime"]) is float for r in await store.file_mtimes())
        await store.insert_candidates([candidate("a", "x"), candidate("b", "y"), candidate("c", "x")])
        assert await store.stats() == (3, 2, [{"source_kind": "x", "n": 2}, {"source_kind": "y", "n": 1}])
        with pytest.raises(TypeError, match="mtime"):
            store.record_file("p", "soon")
        await store.close()
    run(body)


# --- candidates and events ---------------------------------------------------------------

def test_candidates(tmp_path):
    async def body():
        store = await opened(tmp_path / "f.db")
        assert await store.insert_candidates([]) == []
        assert await store.insert_candidates([], extras=[]) == []
        assert await store.insert_candidates([candidate("a"), candidate("a"), candidate("b")]) == ["a", "b"]
        assert await store.insert_candidates([candidate("a"), candidate("b")]) == []
        assert await store.insert_candidates([candidate("n", text=None)]) == []
        with pytest.raises(sqlite3.ProgrammingError) as info:
            store.insert_candidates([candidate("c")[:2] + [[1]]])
        assert str(info.value) == "Error binding parameter 3: type 'list' is not supported"
        with pytest.raises(sqlite3.ProgrammingError, match="^insert_candidates: 2 extras rows for 3 candidate rows$"):
            await store.insert_candidates([candidate("x"), candidate("y"), candidate("z")], extras=[[], []])
        assert sorted(await store.dedup_keys()) == ["a", "b"]
        with pytest.raises(TypeError):
            store.insert_candidates("abc")
        await store.close()
    run(body)


def test_candidates_with_event_columns(tmp_path):
    ddl = DDL.replace("  ingested_at TEXT NOT NULL\n", "  ingested_at TEXT NOT NULL,\n  repo TEXT,\n  lines INTEGER\n")
    async def body():
        store = await opened(tmp_path / "f.db", schema_ddl=ddl, event_columns=["repo", "lines"])
        with pytest.raises(sqlite3.ProgrammingError) as info:
            await store.insert_candidates([candidate("a")])
        assert str(info.value) == ("Incorrect number of bindings supplied. The current statement uses 12, "
                                   "and there are 10 supplied.")
        assert await store.insert_candidates([candidate("a") + ["r", 3]]) == ["a"]
        assert await store.insert_candidates([candidate("b")], extras=[["r2", 4]]) == ["b"]
        with pytest.raises(sqlite3.ProgrammingError,
                           match="^insert_candidates: an extras row has 3 values for 2 event columns$"):
            await store.insert_candidates([candidate("c")], extras=[[1, 2, 3]])
        assert await store.sql("SELECT repo, lines FROM feedback_events ORDER BY id") == [
            {"repo": "r", "lines": 3}, {"repo": "r2", "lines": 4}]
        await store.close()
    run(body)


def test_events_and_recent(tmp_path):
    async def body():
        store = await opened(tmp_path / "f.db")
        rows = [candidate(f"k{i}", "x" if i % 2 else "y", at="2024-01-0" + str(1 + i // 3)) for i in range(25)]
        await store.insert_candidates(rows)
        events = await store.events()
        assert list(events[0]) == ["id", "source_kind", "occurred_at", "text", "payload_json", "context_json",
                                   "event_uuid", "session_id"]
        assert [e["id"] for e in events] == sorted(range(1, 26), key=lambda i: (rows[i - 1][4], i), reverse=True)
        assert {e["source_kind"] for e in await store.events("x")} == {"x"}
        assert await store.events("none") == []
        recent = await store.recent()
        assert len(recent) == 20 and list(recent[0]) == ["source_kind", "occurred_at", "text"]
        assert await store.recent(limit=0) == []
        assert len(await store.recent("y", -1)) == 13
        with pytest.raises(TypeError):
            store.recent(limit=None)
        await store.close()
    run(body)


# --- verdicts --------------------------------------------------------------------------

def test_verdict_upsert_rules(tmp_path):
    async def body():
        store = await opened(tmp_path / "f.db")
        await store.insert_candidates([candidate("a"), candidate("b")])
        assert await store.record_verdict(**verdict("a", "full")) is True
        assert await store.record_verdict(**verdict("a", "full", model="other")) is False
        assert await store.record_verdict(**verdict("b", "summary")) is True
        b_id = (await store.sql("SELECT id FROM verdicts WHERE dedup_key = 'b'"))[0]["id"]
        assert await store.record_verdict(**verdict("b", "summary", model="m2")) is False
        assert await store.record_verdict(**verdict("b", "full", model="m3", canonical_key="ck", accepted=False)) is True
        assert await store.record_verdict(**verdict("b", "summary")) is False
        stored = await store.sql("SELECT id, dedup_key, model, accepted, canonical_key, fidelity FROM verdicts ORDER BY id")
        assert stored == [{"id": 1, "dedup_key": "a", "model": "m", "accepted": 1, "canonical_key": None, "fidelity": "full"},
                          {"id": b_id, "dedup_key": "b", "model": "m3", "accepted": 0, "canonical_key": "ck",
                           "fidelity": "full"}]
        with pytest.raises(sqlite3.IntegrityError) as info:
            await store.record_verdict(**verdict("missing"))
        assert info.value.sqlite_errorname == "SQLITE_CONSTRAINT_FOREIGNKEY"
        with pytest.raises(sqlite3.IntegrityError):
            await store.record_verdict(**verdict("a", "other", role="x"))
        with pytest.raises(TypeError):
            store.record_verdict(**verdict("a", accepted=1))
        with pytest.raises(TypeError):
            store.record_verdict(**verdict("a", prompt_version=1.0))
        await store.close()
    run(body)


def test_judged_and_unjudged(tmp_path):
    async def body():
        store = await opened(tmp_path / "f.db")
        await store.insert_candidates([candidate(f"k{i:02}", "x" if i < 15 else "y") for i in range(20)])
        await store.record_verdict(**verdict("k01", "full"))
        await store.record_verdict(**verdict("k03", "summary"))
        await store.record_verdict(**verdict("k05", "full", role="other"))
        judged = await store.judged("judge", 1)
        assert [r["dedup_key"] for r in judged] == ["k01", "k03"]
        assert list(judged[0]) == ["id", "dedup_key", "source_kind", "occurred_at", "text", "payload_json",
                                   "context_json", "session_id", "event_uuid", "category", "accepted", "confidence",
                                   "summary", "rationale", "model"]
        assert judged[0]["accepted"] == 1
        assert await store.judged("nobody", 1) == []
        unjudged = [r["id"] for r in await store.unjudged("judge", 1)]
        assert unjudged == [i for i in range(1, 21) if i not in (2, 4)]
        assert [r["id"] for r in await store.unjudged("judge", 1, limit=5)] == unjudged[:5]
        assert [r["id"] for r in await store.unjudged("judge", 1, offset=10)] == unjudged[10:]
        assert [r["id"] for r in await store.unjudged("judge", 1, limit=5, offset=10)] == unjudged[10:15]
        refresh = await store.unjudged("judge", 1, refresh_summary=True)
        assert [r["id"] for r in refresh] == unjudged + [4]
        assert [r["verdict_id"] for r in refresh] == [None] * len(unjudged) + [2]
        await store.close()
    run(body)


def test_the_event_filter_is_spliced_as_written(tmp_path):
    async def body():
        rows = [candidate("a", "x"), candidate("b", "y"), candidate("c", "z")]
        verdicts = [verdict("a"), verdict("b"), verdict("c", role="other")]
        stores = {}
        for name, event_filter in [("loose", "e.source_kind = 'x' OR e.source_kind = 'z'"),
                                   ("kept", "(e.source_kind = 'x' OR e.source_kind = 'z')")]:
            store = stores[name] = await opened(tmp_path / f"{name}.db", event_filter=event_filter)
            await store.insert_candidates(rows)
            for v in verdicts:
                await store.record_verdict(**v)
            assert len(await store.events()) == 3

        async def keys(store, query, *args, **kwargs):
            return [r["dedup_key"] for r in await getattr(store, query)(*args, **kwargs)]
        # A top-level OR splits the whole WHERE clause: its second operand admits the other
        # role's verdict on "c", and in the refresh listing the fully judged "a".
        loose, kept = stores["loose"], stores["kept"]
        assert await keys(loose, "judged", "judge", 1) == ["a", "c"]
        assert await keys(loose, "unjudged", "judge", 1, refresh_summary=True) == ["c", "a"]
        # A filter meant as one condition carries its own parentheses.
        assert await keys(kept, "judged", "judge", 1) == ["a"]
        assert await keys(kept, "unjudged", "judge", 1, refresh_summary=True) == ["c"]
        for store in (loose, kept):
            assert await keys(store, "unjudged", "judge", 1) == ["c"]
            await store.close()
        # What the filter names or ends is SQLite's to refuse, when the queries run.
        for event_filter, cls, message in [
                ("e.nope = 1", sqlite3.OperationalError, "no such column: e.nope"),
                ("e.id = 1; DELETE FROM feedback_events", sqlite3.ProgrammingError,
                 "You can only execute one statement at a time.")]:
            bad = await opened(tmp_path / "kept.db", event_filter=event_filter)
            for query in (bad.judged("judge", 1), bad.unjudged("judge", 1),
                          bad.unjudged("judge", 1, refresh_summary=True)):
                with pytest.raises(cls) as info:
                    await query
                assert str(info.value) == message
            assert len(await bad.events()) == 3
            await bad.close()
    run(body)


# --- similarity ------------------------------------------------------------------------

def vec(*components):
    return struct.pack(f"<{len(components)}f", *components)


async def with_evidence(tmp_path, rows, **overrides):
    store = await opened(tmp_path / "f.db", **overrides)
    for i, (key, embedding, text, version) in enumerate(rows, start=1):
        await store.execute("INSERT INTO verdict_vectors VALUES (?, ?)", [i, embedding])
        await store.execute("INSERT INTO verdict_evidence VALUES (?, ?, ?, ?)", [i, key, text, version])
    return store


@pytest.mark.parametrize("rows, threshold, expected", [
    ([], 0.0, []),
    ([("a", vec(1, 0), "t", 1), ("a", vec(0, 1), "t", 1)], -2.0, []),
    ([("c", vec(1, 1), "t", 1), ("a", vec(1, 1), "t", 1), ("b", vec(2, 2), "t", 1)], 0.9,
     [("a", "b"), ("a", "c"), ("b", "c")]),
    ([("a", vec(1, 0), "t", 1), ("a", vec(0, 1), "t", 1), ("b", vec(1, 0), "t", 1)], 0.5, [("a", "b")]),
    ([("a", vec(1, 0), "t", 1), ("a", vec(0, 1), "t", 1), ("b", vec(1, 1), "t", 1)], 0.99, [("a", "b")]),
    ([("a", vec(0, 0), "t", 1), ("b", vec(1, 0), "t", 1)], -2.0, []),
    ([("a", b"", "t", 1), ("b", b"", "t", 1)], -0.5, [("a", "b")]),
    ([("a", vec(1, 0), "t", 2), ("b", vec(1, 0), "t", 1)], 0.0, []),
])
def test_near_duplicate_keys(tmp_path, rows, threshold, expected):
    async def body():
        store = await with_evidence(tmp_path, rows)
        pairs = await store.near_duplicate_keys(1, threshold)
        await store.close()
        return pairs
    pairs = run(body)
    assert [(a, b) for a, b, _ in pairs] == expected
    if rows and rows[0][1] and expected:
        assert all(abs(s - 1.0) < 1e-6 or abs(s - 0.7071) < 1e-3 for *_, s in pairs)


def test_near_duplicate_similarity_and_threshold(tmp_path):
    async def body():
        store = await with_evidence(tmp_path, [("a", vec(1, 0), "t", 1), ("a", vec(0, 1), "t", 1),
                                               ("b", vec(1, 0), "t", 1)])
        [(a, b, s)] = await store.near_duplicate_keys(1, 0.0)
        assert (a, b) == ("a", "b") and s == pytest.approx(0.5 ** 0.5)
        assert await store.near_duplicate_keys(1, s) == []
        await store.close()
    run(body)


@pytest.mark.parametrize("rows, message", [
    ([("a", vec(1, 0), "t", 1), (None, vec(1, 0), "t", 1)], "near-duplicate row missing canonical_key"),
    ([("a", "text", "t", 1)], "near-duplicate row missing embedding"),
    ([("a", b"123456", "t", 1)], "verdict embedding blob length 6 is not a multiple of 4"),
    ([("a", vec(1, 2, 3, 4), "t", 1), ("b", vec(1, 2, 3), "t", 1)],
     "verdict embedding dimension 3 disagrees with sibling dimension 4"),
])
def test_near_duplicate_data_errors(tmp_path, rows, message):
    async def body():
        store = await with_evidence(tmp_path, rows)
        with pytest.raises(sqlite3.DataError) as info:
            await store.near_duplicate_keys(1, 0.0)
        assert str(info.value) == message and not hasattr(info.value, "sqlite_errorcode")
        await store.close()
    run(body)


def test_suggest_without_the_extension_fails_at_prepare(tmp_path):
    async def body():
        store = await with_evidence(tmp_path, [("a", vec(1, 0), "t", 1)])
        with pytest.raises(sqlite3.OperationalError, match="no such function: vec_distance_cosine"):
            await store.suggest_canonical_keys(vec(1, 0), 1, 3)
        with pytest.raises(TypeError):
            store.suggest_canonical_keys("abc", 1, 3)
        with pytest.raises(OverflowError):
            store.suggest_canonical_keys(b"", 1, -1)
        await store.close()
    run(body)


@pytest.mark.skipif(sqlite_vec is None, reason="sqlite-vec is not installed")
def test_suggest_canonical_keys_with_the_vector_extension(tmp_path):
    rows = [("a", vec(1, 0.1 * i), f"a{i}", 1) for i in range(5)]
    rows += [("b", vec(0, 1), "b0", 1), ("c", vec(1, 1), "c0", 1), ("d", vec(1, 0), "d-other-version", 2)]
    async def body():
        store = await with_evidence(tmp_path, rows, extension_paths=[sqlite_vec.loadable_path()])
        suggestions = await store.suggest_canonical_keys(vec(1, 0), 1, 10)
        assert [key for key, _, _ in suggestions] == ["a", "c", "b"]
        key, score, evidence = suggestions[0]
        assert score == pytest.approx(1.0) and evidence == ["a0", "a1", "a2"]
        assert suggestions[1][1] == pytest.approx(1 - (1 - 0.5 ** 0.5))
        assert await store.suggest_canonical_keys(bytearray(vec(1, 0)), 1, 0) == []
        assert [k for k, _, _ in await store.suggest_canonical_keys(list(vec(1, 0)), 1, 2)] == ["a", "c"]
        await store.execute("INSERT INTO verdict_evidence VALUES (1, NULL, 'x', 1)")
        with pytest.raises(sqlite3.DataError, match="suggest row missing canonical_key"):
            await store.suggest_canonical_keys(vec(1, 0), 1, 10)
        await store.close()
    run(body)


# --- the actor -------------------------------------------------------------------------

def test_lifecycle_and_misuse(tmp_path):
    async def body():
        store = make_store(tmp_path / "f.db")
        # Misuse of the calling order is an ordinary error, not a broken invariant.
        with pytest.raises(sqlite3.ProgrammingError,
                           match="^cannot operate on an unopened feedback store: call open\\(\\) first$"):
            store.events()
        # Misuse leaves the store usable.
        fut = store.open()
        pending = store.events()  # queued behind the opening
        await fut
        assert await pending == []
        with pytest.raises(RuntimeError, match="^open\\(\\) called again: a feedback store opens only once$"):
            store.open()
        assert await store.stats() == (0, 0, [])
        first, second = store.close(), store.close()
        assert second.done() and await first is None and await second is None
        with pytest.raises(RuntimeError, match="opens only once"):
            store.open()
        return store
    store = run(body)
    with pytest.raises(sqlite3.ProgrammingError, match="^Cannot operate on a closed database.$"):
        store.events()


def test_no_running_loop_posts_nothing(tmp_path):
    async def open_it():
        store = make_store(tmp_path / "f.db")
        await store.open()
        return store
    store = run(open_it)
    with pytest.raises(RuntimeError, match="no running event loop"):
        store.events()
    async def later():
        assert await store.events() == []
        await store.close()
    run(later)


def test_concurrent_callers_and_threads(tmp_path):
    import threading
    async def body():
        store = await opened(tmp_path / "f.db")
        futures = [store.insert_candidates([candidate(f"k{i}")]) for i in range(50)]
        counts = [store.sql("SELECT COUNT(*) AS n FROM feedback_events") for _ in range(3)]
        assert [r for f in futures for r in await f] == [f"k{i}" for i in range(50)]
        assert [(await c)[0]["n"] for c in counts] == [50, 50, 50]
        errors = []
        def worker(offset):
            async def insert():
                for i in range(20):
                    await store.insert_candidates([candidate(f"t{offset}-{i}")])
            try:
                asyncio.run(insert())
            except Exception as exc:  # noqa: BLE001
                errors.append(exc)
        threads = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            await asyncio.sleep(0.01)
        assert errors == []
        assert (await store.stats())[0] == 130
        await store.close()
    run(body)


def test_cancelled_future_job_still_runs(tmp_path):
    async def body():
        store = await opened(tmp_path / "f.db")
        fut = store.record_file("p", 1)
        fut.cancel()
        assert [r["path"] for r in await store.file_mtimes()] == ["p"]
        await store.close()
    run(body)


def test_collected_store_still_completes_its_futures(tmp_path):
    async def body():
        store = await opened(tmp_path / "f.db")
        futures = [store.record_file(f"p{i}", i) for i in range(10)]
        last = store.file_mtimes()
        del store
        await asyncio.gather(*futures)
        assert len(await last) == 10
    run(body)


def test_closed_loop_loses_the_outcome_quietly(tmp_path):
    loop = asyncio.new_event_loop()
    async def start():
        store = await opened(tmp_path / "f.db")
        # Slow enough to finish only after the loop has been closed.
        slow = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) SELECT count(*) FROM c"
        return store, store.sql(slow)
    store, fut = loop.run_until_complete(start())
    loop.close()
    async def later():
        assert await store.sql("SELECT 2 AS x") == [{"x": 2}]
        await store.close()
    run(later)
    assert not fut.done()


def test_exit_with_jobs_in_flight_ends_cleanly(tmp_path):
    # The worker finishes its query after the interpreter has begun to finalize: it must not
    # attach to it, and the process must end normally.
    import subprocess
    import sys
    import textwrap
    script = textwrap.dedent(f"""
        import asyncio, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_feedback import opened
        slow = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000) SELECT count(*) FROM c"
        async def main():
            store = await opened({str(tmp_path / "f.db")!r})
            global pending
            pending = [store.sql(slow) for _ in range(3)]
        asyncio.run(main())
        print("leaving")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout == "leaving\n"


def test_a_callers_path_opens_as_given_through_links_and_in_shared_directories(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (tmp_path / "store").mkdir(mode=0o700)
    (tmp_path / "store" / "f.db").symlink_to(elsewhere / "target.db")  # dangling
    (tmp_path / "linked").symlink_to(elsewhere)
    (tmp_path / "open").mkdir()
    (tmp_path / "open").chmod(0o1777)
    in_tmp = f"/tmp/rz-feedback-{os.getpid()}-{id(tmp_path)}.db"

    async def body():
        for path, readonly in [(tmp_path / "store" / "f.db", False), (tmp_path / "store" / "f.db", True),
                               (tmp_path / "linked" / "g.db", False), (tmp_path / "linked" / "g.db", True),
                               (tmp_path / "open" / "f.db", False), (in_tmp, False)]:
            store = await opened(path, readonly=readonly)
            assert await store.events() == []
            await store.close()
        (tmp_path / "store" / "c.db").symlink_to(elsewhere / "c.db")  # dangling
        for path in (tmp_path / "store" / "c.db", tmp_path / "linked" / "c.db"):
            log = _native.NativeCorrectionLog(str(path))
            await log.open()
            await log.close()
        # A zero byte would have the system calls act on the name cut at it.
        store = make_store(str(tmp_path / "cut") + "\0.db")
        with pytest.raises(sqlite3.DatabaseError, match="^the database path contains a null character$"):
            await store.open()
        for path in (str(tmp_path / "cut") + "\0.db", str(tmp_path / "c") + "\0/x.db"):
            log = _native.NativeCorrectionLog(path)
            with pytest.raises(sqlite3.DatabaseError, match="^the database path contains a null character$"):
                await log.open()
    try:
        run(body)
    finally:
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(in_tmp + suffix):
                os.unlink(in_tmp + suffix)
    assert sorted(p.name for p in elsewhere.iterdir() if p.suffix == ".db") == ["c.db", "g.db", "target.db"]
    assert (tmp_path / "store" / "f.db").is_symlink() and (tmp_path / "open" / "f.db").is_file()
    assert not (tmp_path / "cut").exists() and not (tmp_path / "c").exists()
