"""`embedded_literals()`: the system's named constants, a fresh dict on every call."""

import re
import sqlite3

import re_zizavezozi._native as native

KEYS = [
    "protocol.DENIAL_PREFIX", "protocol.DENIAL_KIND_USER_REJECTED", "protocol.DENIAL_KIND_PERMISSION_RULE",
    "protocol.USER_SAID_MARKER", "protocol.USER_SAID_TRAILER", "protocol.ANSWERED_PREFIX", "protocol.ANSWERED_TRAILER",
    "protocol.INTERRUPT_MARKER_PATTERN", "protocol.AGENT_INJECTION_PATTERN", "protocol.TASK_NOTIFICATION_MARKER",
    "protocol.TOOL_USE_ID_PREFIX", "protocol.TOOL_USE_ID_SUFFIX", "protocol.SENTIMENT_JUNK_PATTERN",
    "mining.TRANSCRIPT_MESSAGE", "mining.PLAN_REVIEW", "mining.INTERRUPT_REJECTION", "mining.REVIEW_COMMENT",
    "mining.QUESTION_ANSWER", "mining.DETECTOR_TRANSCRIPT_MESSAGE", "mining.DETECTOR_EXIT_PLAN_REJECTION",
    "mining.DETECTOR_PLAN_REENTRY", "mining.DETECTOR_DENIAL", "mining.DETECTOR_INTERRUPT",
    "mining.DETECTOR_REVIEW_COMMENT", "mining.DETECTOR_ASK_USER_QUESTION", "mining.ANSWER_PREVIEW_SEP",
    "mining.ANSWER_NOTES_SEP", "mining.NO_OPTION_SELECTED", "mining.NONE", "mining.LOW",
    "command.WRAPPER_COMMANDS", "command.MULTI_LEVEL_TOOLS", "command.COMPOUND_OPS", "command.ASSIGNMENT_PATTERN",
    "command.SHELL_COMMANDS", "command.POSIX_QUOTING_SHELLS", "command.PAYLOAD_DEPTH_LIMIT",
    "corrections.DDL", "feedback.FILE_SCHEMA", "feedback.FEEDBACK_DDL", "feedback.VERDICT_DDL_TEMPLATE",
    "feedback.EVENT_COLUMNS",
]


def test_keys_in_order_and_value_types():
    literals = native.embedded_literals()
    assert list(literals) == KEYS
    assert type(literals["mining.NONE"]) is float and literals["mining.NONE"] == 0.0
    assert literals["mining.LOW"] == 0.25
    assert type(literals["command.PAYLOAD_DEPTH_LIMIT"]) is int and literals["command.PAYLOAD_DEPTH_LIMIT"] == 3
    lists = {k: v for k, v in literals.items() if isinstance(v, list)}
    assert {k: len(v) for k, v in lists.items()} == {
        "command.WRAPPER_COMMANDS": 10, "command.MULTI_LEVEL_TOOLS": 18, "command.COMPOUND_OPS": 5,
        "command.SHELL_COMMANDS": 9, "command.POSIX_QUOTING_SHELLS": 6}
    assert literals["command.COMPOUND_OPS"] == ["&", "&&", ";", "|", "||"]
    assert all(type(v) is str for k, v in literals.items() if k not in lists and k not in
               ("mining.NONE", "mining.LOW", "command.PAYLOAD_DEPTH_LIMIT"))
    assert native.embedded_literals.__text_signature__ == "()"


def test_texts_and_their_relations():
    literals = native.embedded_literals()
    assert literals["protocol.DENIAL_PREFIX"] == \
        "The user doesn't want to proceed with this tool use. The tool use was rejected"
    assert literals["protocol.USER_SAID_MARKER"] == "To tell you how to proceed, the user said:\n"
    assert literals["protocol.ANSWERED_PREFIX"].endswith(": ")
    assert literals["mining.ANSWER_PREVIEW_SEP"] == " selected preview:\n"
    assert literals["mining.TRANSCRIPT_MESSAGE"] == literals["mining.DETECTOR_TRANSCRIPT_MESSAGE"]
    assert literals["mining.REVIEW_COMMENT"] == literals["mining.DETECTOR_REVIEW_COMMENT"]
    junk = literals["protocol.SENTIMENT_JUNK_PATTERN"]
    assert junk.split(")|(?:")[6] == literals["protocol.INTERRUPT_MARKER_PATTERN"][3:-1]
    # The patterns compile and mean what they name (case-insensitively, as the engine runs them).
    interrupt = re.compile("(?i)" + literals["protocol.INTERRUPT_MARKER_PATTERN"])
    assert interrupt.search("  [request interrupted by user]") and not interrupt.search("x [Request interrupted")
    injected = re.compile("(?i)" + literals["protocol.AGENT_INJECTION_PATTERN"])
    assert injected.search("<teammate-message from=x>") and injected.search("[Role Reminder] be nice")
    assert re.compile("(?i)" + junk).search("<system-reminder>x")
    assert re.match(literals["command.ASSIGNMENT_PATTERN"], "FOO=1")


def test_schema_texts_run_in_sqlite():
    literals = native.embedded_literals()
    db = sqlite3.connect(":memory:")
    db.executescript(literals["corrections.DDL"])
    db.executescript(literals["feedback.FILE_SCHEMA"] + literals["feedback.FEEDBACK_DDL"])
    verdicts = literals["feedback.VERDICT_DDL_TEMPLATE"].format(table="v1", accepted="ok", summary="why")
    db.executescript(verdicts)
    names = {r[0] for r in db.execute("select name from sqlite_master")}
    assert {"corrections", "idx_corrections_session_ts", "idx_corrections_incorrect_digest", "files",
            "feedback_events", "idx_feedback_source", "idx_feedback_session", "v1", "idx_v1_dedup"} <= names
    db.execute(f"select {literals['feedback.EVENT_COLUMNS']} from feedback_events e").fetchall()


def test_every_call_builds_new_objects():
    first, second = native.embedded_literals(), native.embedded_literals()
    assert first == second and first is not second
    first["command.SHELL_COMMANDS"].append("nu")
    first["protocol.DENIAL_PREFIX"] = "changed"
    third = native.embedded_literals()
    assert third == second and "nu" not in third["command.SHELL_COMMANDS"]
