"""NativeCorrectionLog driven under asyncio.run over temporary ledger files."""

import asyncio
import math
import os
import sqlite3

import pytest

from re_zizavezozi import _native

KEYS = ["ts_ms", "session_id", "source", "anchor_uuid", "incorrect_digest", "incorrect_file", "incorrect_old",
        "incorrect_new", "correction_origin", "correction_file", "correction_old", "correction_new",
        "correction_commit", "correction_text", "overlap", "detail"]


def run(body):
    return asyncio.run(body())


def record(ts=1, session="s", source="src", anchor="a", digest="d", origin=None, overlap=0.0, detail=None, **more):
    r = dict(ts_ms=ts, session_id=session, source=source, anchor_uuid=anchor, incorrect_digest=digest,
             incorrect_file="f.py", incorrect_old="old", incorrect_new="new", correction_origin=origin,
             correction_file=None, correction_old=None, correction_new=None, correction_commit=None,
             correction_text=None, overlap=overlap, detail={} if detail is None else detail)
    r.update(more)
    return r


async def opened(path):
    log = _native.NativeCorrectionLog(str(path))
    await log.open()
    return log


def test_round_trip_and_queries(tmp_path):
    async def body():
        log = await opened(tmp_path / "home" / ".tc-transcript" / "corrections.db")
        await log.append(**record(ts=5, detail={"repo": "r", "n": 1}, origin="git", correction_commit="abc"))
        await log.append(**record(ts=5, anchor="b", detail=[("repo", "other")]))
        await log.append(**record(ts=3, anchor="c", digest=None, source="x"))
        rows = await log.for_session("s")
        assert [list(r) for r in rows] == [KEYS] * 3
        assert [(r["ts_ms"], r["anchor_uuid"]) for r in rows] == [(3, "c"), (5, "a"), (5, "b")]
        assert rows[1]["detail"] == {"repo": "r", "n": 1} and rows[0]["detail"] == {}
        assert rows[1]["correction_origin"] == "git" and type(rows[1]["overlap"]) is float
        assert [r["anchor_uuid"] for r in await log.for_anchor("s", "b")] == ["b"]
        assert [r["anchor_uuid"] for r in await log.by_digest("s", "d")] == ["a", "b"]
        assert [r["anchor_uuid"] for r in await log.for_repo("r")] == ["a"]
        assert await log.for_repo("none") == []
        assert [r["anchor_uuid"] for r in await log.since(3)] == ["a", "b"]
        assert [r["anchor_uuid"] for r in await log.since(2, "x")] == ["c"]
        assert await log.since(2, source=None) == await log.since(2)
        assert await log.since(0, "") == []
        raw = await log.sql("SELECT * FROM corrections ORDER BY id")
        assert list(raw[0])[0] == "id" and raw[0]["detail_json"] == '{"repo": "r", "n": 1}'
        await log.close()
    run(body)
    assert os.stat(tmp_path / "home" / ".tc-transcript").st_mode & 0o777 == 0o700
    assert os.stat(tmp_path / "home" / ".tc-transcript" / "corrections.db").st_mode & 0o777 == 0o600


def test_idempotent_appends_and_refused_values(tmp_path):
    async def body():
        log = await opened(tmp_path / "c.db")
        await log.append(**record())
        assert await log.append(**record(overlap=0.9)) is None
        await log.append(**record(digest=None))
        await log.append(**record(digest=None))
        assert len(await log.for_session("s")) == 3
        # SQLite would turn NaN into NULL and OR IGNORE would drop the row unseen.
        with pytest.raises(sqlite3.IntegrityError, match="^correction overlap is not a number$"):
            await log.append(**record(anchor="n", overlap=math.nan))
        with pytest.raises(sqlite3.IntegrityError, match="^correction overlap is infinite$"):
            await log.append(**record(anchor="i", overlap=-math.inf))
        with pytest.raises(sqlite3.IntegrityError, match="^correction origin must be session, git or review$"):
            await log.append(**record(anchor="o", origin="Git"))
        # json.dumps writes these as bare words that the ledger's JSON queries refuse.
        for detail in ({"score": math.nan}, {"repo": "r", "v": [math.inf]}, {"w": {"x": -math.inf}}):
            with pytest.raises(ValueError, match="^detail holds NaN or Infinity, which JSON cannot store$"):
                log.append(**record(anchor="x", detail=detail))
        await log.append(**record(anchor="r", detail={"repo": "r", "NaN": "Infinity"}))
        assert [r["anchor_uuid"] for r in await log.for_repo("r")] == ["r"]
        assert len(await log.for_session("s")) == 4
        await log.close()
    run(body)


def test_argument_errors_raise_at_the_call(tmp_path):
    async def body():
        log = await opened(tmp_path / "c.db")
        with pytest.raises(TypeError):
            log.append(**{**record(), "detail": None})
        with pytest.raises(TypeError, match="session_id"):
            log.append(**record(session=1))
        with pytest.raises(OverflowError):
            log.append(**record(ts=2**63))
        with pytest.raises(TypeError, match="overlap"):
            log.append(**record(overlap="0.5"))
        with pytest.raises(TypeError):
            log.append(**record(detail={"x": object()}))
        assert await log.sql("SELECT COUNT(*) AS n FROM corrections") == [{"n": 0}]
        await log.close()
    run(body)


def test_sql_statement_rules(tmp_path):
    async def body():
        log = await opened(tmp_path / "c.db")
        assert await log.sql("") == []
        assert await log.sql("-- nothing") == []
        assert await log.sql("SELECT 1 AS a; -- note\n /* more") == [{"a": 1}]
        with pytest.raises(sqlite3.ProgrammingError, match="^You can only execute one statement at a time.$"):
            await log.sql("SELECT 1; SELECT 2")
        with pytest.raises(sqlite3.ProgrammingError, match="^the query contains a null character$"):
            await log.sql("SELECT 1\0")
        await log.sql("INSERT INTO corrections (ts_ms, session_id, source, anchor_uuid, incorrect_file, incorrect_old,"
                      " incorrect_new) VALUES (1, 's', 'x', 'a', 'f', 'o', 'n')")
        with pytest.raises(sqlite3.IntegrityError) as info:
            await log.sql("INSERT INTO corrections (id, ts_ms, session_id, source, anchor_uuid, incorrect_file,"
                          " incorrect_old, incorrect_new) VALUES (1, 1, 's', 'x', 'b', 'f', 'o', 'n')")
        assert (info.value.sqlite_errorcode, info.value.sqlite_errorname) == (1555, "SQLITE_CONSTRAINT_PRIMARYKEY")
        for denied in ("DROP TABLE corrections", "PRAGMA user_version = 2", "DELETE FROM re_zizavezozi_schema_v1",
                       "ATTACH 'x.db' AS x"):
            with pytest.raises(sqlite3.DatabaseError, match="^not authorized$") as info:
                await log.sql(denied)
            assert info.value.sqlite_errorcode == 23
        assert await log.sql("PRAGMA user_version") == [{"user_version": 1}]
        await log.sql("UPDATE corrections SET detail_json = 'not json'")
        with pytest.raises(ValueError):
            await log.for_session("s")
        await log.close()
    run(body)


def test_open_failures(tmp_path):
    foreign = tmp_path / "foreign.db"
    sqlite3.connect(foreign).executescript("CREATE TABLE other (a);")
    (tmp_path / "plain").write_text("")
    (tmp_path / "junk.db").write_bytes(b"not a database at all, just text" * 40)
    async def body():
        empty = _native.NativeCorrectionLog("")
        with pytest.raises(sqlite3.OperationalError, match="^unable to open database file$") as info:
            await empty.open()
        assert (info.value.sqlite_errorcode, info.value.sqlite_errorname) == (14, "SQLITE_CANTOPEN")
        with pytest.raises(sqlite3.ProgrammingError, match="Cannot operate on a closed database."):
            await empty.for_session("s")
        assert await empty.close() is None
        with pytest.raises(sqlite3.DatabaseError, match="^SQLite schema version is 0, expected exactly 1$"):
            await _native.NativeCorrectionLog(str(foreign)).open()
        with pytest.raises(NotADirectoryError) as info:
            await _native.NativeCorrectionLog(str(tmp_path / "plain" / "x" / "c.db")).open()
        assert info.value.filename == str(tmp_path / "plain" / "x")
        with pytest.raises(sqlite3.DatabaseError) as info:
            await _native.NativeCorrectionLog(str(tmp_path / "junk.db")).open()
        assert info.value.sqlite_errorname == "SQLITE_NOTADB"
    run(body)
    assert sqlite3.connect(foreign).execute("SELECT name FROM sqlite_schema").fetchall() == [("other",)]


def test_an_existing_ledger_opens_unchanged_and_extra_tables_are_refused(tmp_path):
    path = tmp_path / "c.db"
    async def first():
        log = await opened(path)
        await log.append(**record())
        await log.close()
    run(first)
    async def second():
        log = await opened(path)
        assert len(await log.for_session("s")) == 1
        await log.close()
    run(second)
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE extra (a)")
    con.close()
    async def third():
        with pytest.raises(sqlite3.DatabaseError, match="^SQLite schema has 5 objects, expected exactly 4$"):
            await opened(path)
    run(third)


def test_uri_paths_open_as_uris(tmp_path):
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        async def body():
            log = await opened("file:ledger/c.db?mode=rwc")
            await log.append(**record())
            await log.close()
        run(body)
    finally:
        os.chdir(cwd)
    assert (tmp_path / "ledger" / "c.db").is_file()
    assert not (tmp_path / "file:ledger").exists()


def test_relative_path_without_directory_creates_none(tmp_path):
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        run(lambda: _close_after_open("c.db"))
    finally:
        os.chdir(cwd)
    assert sorted(os.listdir(tmp_path)) == ["c.db"]


async def _close_after_open(path):
    log = await opened(path)
    await log.close()


def test_lifecycle(tmp_path):
    async def body():
        log = _native.NativeCorrectionLog(str(tmp_path / "c.db"))
        # Misuse of the calling order is an ordinary error, not a broken invariant.
        with pytest.raises(sqlite3.ProgrammingError,
                           match="^cannot operate on an unopened correction log: call open\\(\\) first$"):
            log.for_session("s")
        assert not (tmp_path / "c.db").exists()
        opening = log.open()
        queued = log.append(**record())
        count = log.sql("SELECT COUNT(*) AS n FROM corrections")
        await opening
        assert await queued is None and await count == [{"n": 1}]
        with pytest.raises(RuntimeError, match="^open\\(\\) called again: a correction log opens only once$"):
            log.open()
        assert len(await log.for_session("s")) == 1
        await log.close()
        never = _native.NativeCorrectionLog(str(tmp_path / "never.db"))
        assert never.close().done()
        with pytest.raises(RuntimeError, match="opens only once"):
            never.open()
        return log
    log = run(body)
    with pytest.raises(sqlite3.ProgrammingError, match="^Cannot operate on a closed database.$"):
        log.since(0)


def test_two_ledgers_on_one_file(tmp_path):
    async def body():
        a, b = await opened(tmp_path / "c.db"), await opened(tmp_path / "c.db")
        await asyncio.gather(*[(a if i % 2 else b).append(**record(anchor=str(i))) for i in range(40)])
        assert len(await a.for_session("s")) == 40
        await asyncio.gather(a.close(), b.close())
    run(body)


def test_a_tampered_identity_row_is_refused_and_left_alone(tmp_path):
    path = tmp_path / "c.db"
    run(lambda: _close_after_open(str(path)))
    con = sqlite3.connect(path)
    con.execute("UPDATE re_zizavezozi_schema_v1 SET ddl_fingerprint = ?", ["0" * 64])
    con.commit()
    con.close()
    async def body():
        with pytest.raises(sqlite3.DatabaseError,
                           match="^SQLite schema identity does not match the exact compiled v1 schema$") as info:
            await opened(path)
        assert not hasattr(info.value, "sqlite_errorcode")
    run(body)
    con = sqlite3.connect(path)
    assert con.execute("SELECT ddl_fingerprint FROM re_zizavezozi_schema_v1").fetchone() == ("0" * 64,)
