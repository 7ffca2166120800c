#!/usr/bin/env python3
"""Writes a large synthetic corpus of Torvane Code transcripts (a projects root with
sub-agent transcripts) and Codex rollouts (a sessions tree) for the benchmarks.

Shapes follow examples/: the same entry types and payloads, with heavy-tailed sizes
(log-normal texts, rare tool results of several MB). Each file gets its own seed derived
from --seed and its index, so the corpus is the same whatever --jobs is."""

import argparse
import datetime
import hashlib
import itertools
import json
import math
import multiprocessing
import os
import random
import sys
import time

MB = 1 << 20
FLUSH = 16 * MB
VERSION = "1.4.2"
MODELS = ("torvane-morvo-4-5", "torvane-skiel-4-5", "torvane-pandu-4-5", "torvane-velta-4-1")
MODEL_WEIGHTS = (55, 30, 10, 5)
CODEX_MODEL = "halden-5-codex"
TOOLS = ("Bash", "Read", "Edit", "Grep", "Write", "Glob", "TodoWrite", "Task")
TOOL_WEIGHTS = (30, 25, 15, 11, 6, 5, 5, 3)
HUGE_RATE = 0.002          # share of tool results that are several MB
HUGE_RANGE = (2 * MB, 8 * MB)
POOL_CHARS = 8 * MB        # each text pool; slices of up to this size are one copy

SYLLABLES = ("ka", "lo", "ri", "ven", "ta", "mor", "sel", "dri", "pa", "un", "qua", "ist", "er", "on",
             "bel", "tor", "ne", "shi", "av", "ul", "fen", "gro", "im", "zo", "cha", "wex", "py", "el")
EXTRA_WORDS = ("the", "a", "to", "of", "and", "in", "is", "it", "that", "for", "on", "with", "this",
               "file", "test", "error", "function", "return", "value", "config", "build", "fix", "run",
               "naïve", "café", "→", "✓", "—", "über", "日本", "ø", "déjà", "😀")
CODE_TOKENS = ("func", "return", "if", "else", "for", "range", "err", "nil", ":=", "=", "==", "(", ")",
               "{", "}", "[", "]", "//", "import", "def", "self", "None", "const", "let", "await",
               "0", "1", "42", "\\t", "\\\"ok\\\"", "\\\"id\\\"", "+", "-", "*", "->", "&&", "||", ";")
DIRS = ("src", "internal", "lib", "tests", "cmd", "pkg", "docs", "app", "core", "api", "store", "util")
EXTS = (".py", ".go", ".ts", ".rs", ".md", ".json", ".cpp", ".hpp", ".yaml")
COMMANDS = ("go test ./...", "python -m pytest -q", "git status --short", "git diff --stat", "make -j8",
            "ls -la", "npm run build", "cargo test", "grep -rn TODO src", "cat README.md | head -n 40")
REJECTION = ("The user doesn't want to proceed with this tool use. The tool use was rejected "
             "(eg. if it was a file edit, the new_string was NOT written to the file). "
             "STOP what you are doing and wait for the user to tell you how to proceed.")


def make_words(rng: random.Random, n: int) -> list[str]:
    words = set()
    while len(words) < n:
        words.add("".join(rng.choices(SYLLABLES, k=rng.randint(1, 4))))
    return sorted(words) + list(EXTRA_WORDS)


def make_pool(rng: random.Random, tokens: list[str], weights, chars: int, line_every: int) -> str:
    """A JSON-string-safe text: the only escapes are two-character ones (\\n, \\t, \\"),
    never adjacent to another backslash, so a slice can be repaired at its ends."""
    out, size = [], 0
    cum = None if weights is None else list(itertools.accumulate(weights))
    while size < chars:
        k = 4096
        chunk = rng.choices(tokens, cum_weights=cum, k=k)
        for i in range(rng.randrange(line_every), k, line_every):
            chunk[i] = chunk[i] + "\\n"
        text = " ".join(chunk)
        out.append(text)
        size += len(text)
    return " ".join(out)[:chars]


class Texts:
    """Cheap random texts: slices of two fixed pools (prose and code)."""

    def __init__(self, seed: int):
        rng = random.Random(seed)
        words = make_words(rng, 3000)
        zipf = [1.0 / (i + 1) for i in range(len(words))]
        rng.shuffle(zipf)
        self.prose = make_pool(rng, words, zipf, POOL_CHARS, 23)
        code = words[:400] + list(CODE_TOKENS) * 20
        self.code = make_pool(rng, code, None, POOL_CHARS, 9)

    @staticmethod
    def _slice(pool: str, rng: random.Random, n: int) -> str:
        if n <= 0:
            return ""
        parts = []
        while n > 0:
            take = min(n, len(pool) - 2)
            a = rng.randrange(1, len(pool) - take)
            b = a + take
            if pool[a - 1] == "\\":
                a += 1
            if pool[b - 1] == "\\":
                b -= 1
            parts.append(pool[a:b])
            n -= take
        return parts[0] if len(parts) == 1 else "".join(parts)

    def prose_text(self, rng, n):
        return self._slice(self.prose, rng, n)

    def code_text(self, rng, n):
        return self._slice(self.code, rng, n)


def lognormal(rng: random.Random, median: float, sigma: float, cap: int = 4 * MB) -> int:
    return min(cap, int(median * math.exp(sigma * rng.gauss(0.0, 1.0))) + 1)


def new_uuid(rng: random.Random) -> str:
    x = "%032x" % rng.getrandbits(128)
    return f"{x[:8]}-{x[8:12]}-4{x[13:16]}-{'89ab'[int(x[16], 16) & 3]}{x[17:20]}-{x[20:32]}"


def uuid7(rng: random.Random, unix_ms: int) -> str:
    x = "%012x" % unix_ms + "%020x" % rng.getrandbits(80)
    return f"{x[:8]}-{x[8:12]}-7{x[13:16]}-{'89ab'[int(x[16], 16) & 3]}{x[17:20]}-{x[20:32]}"


B62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def short_id(rng: random.Random, prefix: str, n: int = 22) -> str:
    return prefix + "01" + "".join(rng.choices(B62, k=n))


class Clock:
    """Timestamps that move forward by a few seconds per entry, formatted with a cache."""

    def __init__(self, unix_ms: int):
        self.ms = unix_ms
        self._sec = -1
        self._text = ""

    def tick(self, rng: random.Random, median_ms: float = 1500) -> str:
        self.ms += lognormal(rng, median_ms, 1.2, 600_000)
        sec, milli = divmod(self.ms, 1000)
        if sec != self._sec:
            self._sec = sec
            self._text = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(sec))
        return f"{self._text}.{milli:03d}Z"


class Sink:
    """A file written in big chunks; counts characters (near enough to bytes) and lines.
    Given a cap, the file is cut at the last line that keeps it within that many bytes
    (counted exactly, so the cap holds with multi-byte characters), and the sink is full."""

    def __init__(self, path: str, cap: int | None = None):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.file = open(path, "wb")
        self.parts: list[str] = []
        self.pending = 0
        self.size = 0
        self.lines = 0
        self.cap = cap
        self.bytes = 0
        self.full = False

    def line(self, text: str) -> None:
        if self.cap is not None:
            if self.full:
                return
            n = (len(text) if text.isascii() else len(text.encode("utf-8"))) + 1
            if self.bytes + n > self.cap:
                self.full = True
                return
            self.bytes += n
        self.parts.append(text)
        self.parts.append("\n")
        n = len(text) + 1
        self.pending += n
        self.size += n
        self.lines += 1
        if self.pending >= FLUSH:
            self.flush()

    def flush(self) -> None:
        if self.parts:
            self.file.write("".join(self.parts).encode("utf-8"))
            self.parts.clear()
            self.pending = 0

    def close(self) -> None:
        self.flush()
        self.file.close()


def usage_json(rng: random.Random, context: int) -> str:
    created = lognormal(rng, 600, 1.5, 200_000)
    one_hour = created if rng.random() < 0.2 else 0
    return (f'{{"input_tokens":{rng.randint(1, 12)},"cache_creation_input_tokens":{created},'
            f'"cache_read_input_tokens":{context},"cache_creation":{{"ephemeral_5m_input_tokens":'
            f'{created - one_hour},"ephemeral_1h_input_tokens":{one_hour}}},'
            f'"output_tokens":{lognormal(rng, 120, 1.2, 32_000)},"service_tier":"standard"}}')


def file_stem(texts: Texts, rng: random.Random) -> str:
    words = [w for w in texts.prose_text(rng, 40).replace("\\n", " ").split() if w.isascii() and w.isalnum()]
    return "_".join(words[1:3]) or "main"


class TorvaneSession:
    """Writes one Torvane Code transcript (or one sub-agent transcript) up to a budget."""

    def __init__(self, rng, texts, sink, session_id, cwd, clock, agent_id=None, agent_ids=()):
        self.rng, self.texts, self.sink, self.clock = rng, texts, sink, clock
        self.session_id, self.cwd = session_id, cwd
        self.parent = "null"
        self.context = 0
        self.model = rng.choices(MODELS, weights=MODEL_WEIGHTS)[0]
        side = "true" if agent_id else "false"
        agent = f'"agentId":"{agent_id}",' if agent_id else ""
        branch = rng.choice(("main", "main", "dev", f"fix/{rng.choice(DIRS)}-{rng.randint(1, 999)}"))
        self.front = (f'"isSidechain":{side},"userType":"external","cwd":"{cwd}","sessionId":"{session_id}",'
                      f'"version":"{VERSION}","gitBranch":"{branch}",{agent}')
        self.agent_ids = list(agent_ids)
        self.files = [f"{cwd}/{rng.choice(DIRS)}/{rng.choice(DIRS)}/{file_stem(texts, rng)}{rng.choice(EXTS)}"
                      for _ in range(12)]

    def envelope(self, kind: str, body: str, tail: str = "") -> str:
        uuid = new_uuid(self.rng)
        parent = self.parent
        self.parent = f'"{uuid}"'
        return (f'{{"parentUuid":{parent},{self.front}"type":"{kind}",{body}{tail},'
                f'"uuid":"{uuid}","timestamp":"{self.clock.tick(self.rng)}"}}')

    def emit(self, kind: str, body: str, tail: str = "") -> None:
        self.sink.line(self.envelope(kind, body, tail))

    def assistant(self, block: str, stop: str, message_id: str) -> str:
        self.context += self.rng.randint(50, 3000)
        self.emit("assistant",
                  f'"message":{{"id":"{message_id}","type":"message","role":"assistant","model":"{self.model}",'
                  f'"content":[{block}],"stop_reason":"{stop}","stop_sequence":null,'
                  f'"usage":{usage_json(self.rng, self.context)}}}',
                  f',"requestId":"{short_id(self.rng, "req_")}"')
        return self.parent

    def prompt(self) -> None:
        rng, t = self.rng, self.texts
        text = t.prose_text(rng, lognormal(rng, 180, 1.1, 60_000))
        content = f'"{text}"' if rng.random() < 0.8 else f'[{{"type":"text","text":"{text}"}}]'
        self.emit("user", f'"message":{{"role":"user","content":{content}}}',
                  f',"promptId":"{new_uuid(rng)}","permissionMode":"default"')

    def tool_step(self, tool: str | None = None) -> None:
        rng, t = self.rng, self.texts
        message_id = short_id(rng, "msg_")
        if rng.random() < 0.3:
            self.assistant(f'{{"type":"thinking","thinking":"{t.prose_text(rng, lognormal(rng, 350, 1.2))}",'
                           f'"signature":"{short_id(rng, "", 40)}"}}', "tool_use", message_id)
        if rng.random() < 0.5:
            self.assistant(f'{{"type":"text","text":"{t.prose_text(rng, lognormal(rng, 140, 1.0))}"}}',
                           "tool_use", message_id)
        tool = tool or rng.choices(TOOLS, weights=TOOL_WEIGHTS)[0]
        if tool == "Task" and not self.agent_ids:
            tool = "Bash"
        tool_id = short_id(rng, "tu_")
        path = rng.choice(self.files)
        size = self.budget.huge_size(rng) if rng.random() < HUGE_RATE else 0
        is_error = False
        if tool == "Bash":
            command = rng.choice(COMMANDS)
            tool_input = f'{{"command":"{command}","description":"{t.prose_text(rng, 30)}"}}'
            out = t.code_text(rng, size or lognormal(rng, 500, 1.7))
            is_error = rng.random() < 0.08
            content = f"Error: Exit code 1\\n{out}" if is_error else out
            result = f'"{content}"' if is_error else \
                f'{{"stdout":"{out}","stderr":"","interrupted":false,"isImage":false}}'
        elif tool == "Read":
            tool_input = f'{{"file_path":"{path}"}}'
            body = t.code_text(rng, size or lognormal(rng, 2500, 1.3))
            content = body
            result = (f'{{"type":"text","file":{{"filePath":"{path}","content":"{body}",'
                      f'"numLines":{body.count(chr(92) + "n") + 1},"startLine":1,"totalLines":{rng.randint(1, 4000)}}}}}')
        elif tool in ("Edit", "Write"):
            new = t.code_text(rng, lognormal(rng, 300 if tool == "Edit" else 1800, 1.2))
            if tool == "Edit":
                old = t.code_text(rng, lognormal(rng, 200, 1.1))
                tool_input = f'{{"file_path":"{path}","old_string":"{old}","new_string":"{new}"}}'
                original = t.code_text(rng, lognormal(rng, 4000, 1.2)) if rng.random() < 0.5 else None
                result = (f'{{"filePath":"{path}","oldString":"{old}","newString":"{new}","originalFile":'
                          f'{"null" if original is None else chr(34) + original + chr(34)},"structuredPatch":'
                          f'[{{"oldStart":12,"oldLines":3,"newStart":12,"newLines":5,"lines":["-{old[:60].rstrip(chr(92))}",'
                          f'"+{new[:60].rstrip(chr(92))}"]}}],"userModified":false,"replaceAll":false}}')
            else:
                tool_input = f'{{"file_path":"{path}","content":"{new}"}}'
                result = f'{{"type":"create","filePath":"{path}","content":"{new}","structuredPatch":[],"originalFile":null}}'
            rejected = rng.random() < 0.04
            if rejected:
                is_error, content, result = True, REJECTION, f'"Error: {REJECTION}"'
            else:
                content = f"The file {path} has been updated."
        elif tool == "Grep":
            pattern = file_stem(t, rng).replace("_", " ")
            tool_input = f'{{"pattern":"{pattern}","path":"{self.cwd}","output_mode":"files_with_matches"}}'
            names = [rng.choice(self.files) for _ in range(rng.randint(0, 8))]
            content = f"Found {len(names)} files\\n" + "\\n".join(names)
            listed = ",".join(f'"{n}"' for n in names)
            result = f'{{"mode":"files_with_matches","filenames":[{listed}],"numFiles":{len(names)}}}'
        elif tool == "Glob":
            tool_input = f'{{"pattern":"**/*{rng.choice(EXTS)}"}}'
            names = [rng.choice(self.files) for _ in range(rng.randint(0, 30))]
            content = "\\n".join(names)
            listed = ",".join(f'"{n}"' for n in names)
            result = (f'{{"filenames":[{listed}],"durationMs":{rng.randint(1, 90)},"numFiles":{len(names)},'
                      f'"truncated":false}}')
        elif tool == "TodoWrite":
            todos = ",".join(f'{{"content":"{t.prose_text(rng, 40)}","status":"{s}","activeForm":"{t.prose_text(rng, 30)}"}}'
                             for s in rng.choices(("pending", "in_progress", "completed"), k=rng.randint(1, 6)))
            tool_input = f'{{"todos":[{todos}]}}'
            content = "Todos have been modified successfully."
            result = f'{{"oldTodos":[],"newTodos":[{todos}]}}'
        else:  # Task: the sub-agent transcript with this id is written beside the session
            agent = self.agent_ids.pop(0)
            task_prompt = t.prose_text(rng, lognormal(rng, 400, 0.8))
            report = t.prose_text(rng, lognormal(rng, 900, 1.0))
            tool_input = (f'{{"description":"{t.prose_text(rng, 30)}","prompt":"{task_prompt}",'
                          f'"subagent_type":"{rng.choice(("Explore", "general-purpose", "Plan"))}"}}')
            content = report
            result = (f'{{"status":"completed","agentId":"{agent}","prompt":"{task_prompt}","content":'
                      f'[{{"type":"text","text":"{report}"}}],"totalDurationMs":{rng.randint(2000, 400000)},'
                      f'"totalTokens":{rng.randint(3000, 90000)},"totalToolUseCount":{rng.randint(1, 40)},'
                      f'"usage":{usage_json(rng, 5000)}}}')
        block = f'{{"type":"tool_use","id":"{tool_id}","name":"{tool}","input":{tool_input}}}'
        assistant_uuid = self.assistant(block, "tool_use", message_id)
        error = ',"is_error":true' if is_error else ""
        self.emit("user",
                  f'"message":{{"role":"user","content":[{{"tool_use_id":"{tool_id}","type":"tool_result",'
                  f'"content":"{content}"{error}}}]}}',
                  f',"toolUseResult":{result},"sourceToolAssistantUUID":{assistant_uuid}')
        if tool in ("Edit", "Write") and rng.random() < 0.3:
            self.emit("attachment",
                      f'"attachment":{{"type":"hook_success","hookName":"PostToolUse:{tool}","hookEvent":"PostToolUse",'
                      f'"toolUseID":"{tool_id}","command":"scripts/format","content":"","stdout":"","stderr":"",'
                      f'"exitCode":0,"durationMs":{rng.randint(20, 900)}}}')

    def turn(self) -> None:
        rng = self.rng
        start = self.clock.ms
        r = rng.random()
        if r < 0.03:
            self.sink.line(f'{{"type":"mode","sessionId":"{self.session_id}","mode":"{rng.choice(("plan", "normal"))}"}}')
        elif r < 0.06:
            self.sink.line(f'{{"type":"permission-mode","sessionId":"{self.session_id}","permissionMode":'
                           f'"{rng.choice(("default", "acceptEdits", "plan"))}"}}')
        self.prompt()
        for _ in range(min(60, int(rng.expovariate(1 / 5)) + 1)):
            if self.budget.spent():
                break
            self.tool_step()
        self.assistant(f'{{"type":"text","text":"{self.texts.prose_text(rng, lognormal(rng, 400, 1.0))}"}}',
                       "end_turn", short_id(rng, "msg_"))
        if rng.random() < 0.7:
            self.emit("system", f'"subtype":"turn_duration","durationMs":{self.clock.ms - start},'
                                f'"messageCount":{rng.randint(2, 200)},"isMeta":false')
        if rng.random() < 0.08:
            self.emit("system", f'"subtype":"stop_hook_summary","hookCount":1,"hookInfos":[{{"command":"scripts/notify",'
                                f'"durationMs":{rng.randint(5, 400)}}}],"hookErrors":[],"hookAdditionalContext":[],'
                                f'"preventedContinuation":false,"stopReason":"","hasOutput":false,"level":"suggestion"')
        if rng.random() < 0.1:
            self.sink.line(f'{{"type":"file-history-snapshot","messageId":{self.parent},"isSnapshotUpdate":false,'
                           f'"snapshot":{{"trackedFileBackups":{{}},"timestamp":"{self.clock.tick(rng)}"}}}}')
        if rng.random() < 0.02:
            logical = self.parent
            self.parent = "null"
            self.emit("system", f'"subtype":"compact_boundary","content":"Conversation compacted","level":"info",'
                                f'"logicalParentUuid":{logical},"compactMetadata":{{"trigger":"auto",'
                                f'"preTokens":{self.context},"postTokens":{rng.randint(3000, 20000)}}}')
            self.context = rng.randint(3000, 20000)
            self.emit("user", f'"message":{{"role":"user","content":"{self.texts.prose_text(rng, lognormal(rng, 3000, 0.6))}"}}',
                      ',"isCompactSummary":true,"isVisibleInTranscriptOnly":true')


class CodexSession:
    """Writes one Codex rollout up to a budget."""

    def __init__(self, rng, texts, sink, session_id, cwd, clock):
        self.rng, self.texts, self.sink, self.clock = rng, texts, sink, clock
        self.cwd = cwd
        self.turn_number = 0
        self.tokens = 0
        self.line("session_meta",
                  f'{{"id":"{session_id}","timestamp":"{clock.tick(rng)}","cwd":"{cwd}","originator":"codex_cli",'
                  f'"cli_version":"0.41.0","instructions":null,"source":"cli","model_provider":"halden"}}')
        self.line("response_item",
                  f'{{"type":"message","role":"user","content":[{{"type":"input_text","text":"<environment_context>'
                  f'\\n  <cwd>{cwd}</cwd>\\n  <shell>bash</shell>\\n</environment_context>"}}]}}')

    def line(self, kind: str, payload: str) -> None:
        self.sink.line(f'{{"timestamp":"{self.clock.tick(self.rng)}","type":"{kind}","payload":{payload}}}')

    @staticmethod
    def embed(text: str) -> str:
        return text.replace("\\", "\\\\").replace('"', '\\"')

    def turn(self) -> None:
        rng, t = self.rng, self.texts
        self.turn_number += 1
        prompt = t.prose_text(rng, lognormal(rng, 180, 1.1, 60_000))
        self.line("response_item", f'{{"type":"message","role":"user","content":[{{"type":"input_text","text":"{prompt}"}}]}}')
        self.line("event_msg", f'{{"type":"user_message","message":"{prompt}","images":[]}}')
        self.line("turn_context", f'{{"cwd":"{self.cwd}","approval_policy":"on-request","model":"{CODEX_MODEL}",'
                                  f'"effort":"medium","summary":"auto"}}')
        self.line("event_msg", f'{{"type":"task_started","turn_id":"{self.turn_number}","model_context_window":272000}}')
        for _ in range(min(60, int(rng.expovariate(1 / 5)) + 1)):
            if self.budget.spent():
                break
            summary = t.prose_text(rng, lognormal(rng, 200, 1.0))
            self.line("response_item", f'{{"type":"reasoning","summary":[{{"type":"summary_text","text":"{summary}"}}],'
                                       f'"content":null,"encrypted_content":"{short_id(rng, "gAAAA", 120)}"}}')
            call_id = short_id(rng, "call_")
            huge = self.budget.huge_size(rng) if rng.random() < HUGE_RATE else 0
            out = t.code_text(rng, huge or lognormal(rng, 700, 1.7))
            if rng.random() < 0.8:
                arguments = self.embed(json.dumps({"command": ["bash", "-lc", rng.choice(COMMANDS)], "workdir": self.cwd}))
                self.line("response_item", f'{{"type":"function_call","name":"shell","arguments":"{arguments}","call_id":"{call_id}"}}')
                output = self.embed(f'{{"output":"{out}","metadata":{{"exit_code":{rng.choice((0, 0, 0, 1))},'
                                    f'"duration_seconds":{rng.random() * 5:.1f}}}}}')
                self.line("response_item", f'{{"type":"function_call_output","call_id":"{call_id}","output":"{output}"}}')
            else:
                patch = f"*** Begin Patch\\n*** Update File: src/{rng.choice(DIRS)}.go\\n@@\\n+{out[:2000].rstrip(chr(92))}\\n*** End Patch\\n"
                self.line("response_item", f'{{"type":"custom_tool_call","status":"completed","call_id":"{call_id}",'
                                           f'"name":"apply_patch","input":"{patch}"}}')
                result = self.embed('{"output":"Success. Updated the following files:\\nM src/x.go\\n",'
                                    '"metadata":{"exit_code":0,"duration_seconds":0.0}}')
                self.line("response_item", f'{{"type":"custom_tool_call_output","call_id":"{call_id}","output":"{result}"}}')
            self.tokens += rng.randint(500, 9000)
            self.line("event_msg", f'{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{self.tokens},'
                                   f'"cached_input_tokens":{self.tokens // 2},"output_tokens":{self.tokens // 20},'
                                   f'"reasoning_output_tokens":{self.tokens // 40},"total_tokens":{self.tokens + self.tokens // 20}}},'
                                   f'"model_context_window":272000}},"rate_limits":null}}')
        final = t.prose_text(rng, lognormal(rng, 400, 1.0))
        self.line("event_msg", f'{{"type":"agent_message","message":"{final}"}}')
        self.line("response_item", f'{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"{final}"}}]}}')
        self.line("event_msg", f'{{"type":"task_complete","turn_id":"{self.turn_number}","last_agent_message":null}}')


def file_seed(seed: int, index: int) -> int:
    return int.from_bytes(hashlib.sha256(f"{seed}:{index}".encode()).digest()[:8], "big")


_TEXTS = None


def job_texts(seed: int) -> Texts:
    global _TEXTS
    if _TEXTS is None:
        _TEXTS = Texts(seed)
    return _TEXTS


class Budget:
    """What a session may still write: bytes, or lines when a line count was asked for."""

    def __init__(self, sink: Sink, size: float, lines: int | None):
        self.sink, self.size, self.lines = sink, size, lines

    def spent(self) -> bool:
        if self.sink.full:
            return True
        return self.sink.size >= self.size if self.lines is None else self.sink.lines >= self.lines

    def huge_size(self, rng: random.Random) -> int:
        """A multi-MB payload when there is room for one, else 0 (small corpora stay near their size)."""
        room = self.size - self.sink.size if self.lines is None else HUGE_RANGE[1]
        return min(rng.randint(*HUGE_RANGE), int(room)) if room >= HUGE_RANGE[0] else 0


def run_until(session, sink, budget_bytes, budget_lines) -> None:
    session.budget = Budget(sink, budget_bytes, budget_lines)
    while not session.budget.spent():
        session.turn()


def write_job(job: dict) -> tuple[int, int, int]:
    """Writes one session (with its sub-agents) or one rollout; gives (files, bytes, lines)."""
    texts = job_texts(job["seed"])
    rng = random.Random(file_seed(job["seed"], job["index"]))
    clock = Clock(job["start_ms"])
    files = size = lines = 0
    if job["kind"] == "codex":
        day = datetime.datetime.fromtimestamp(job["start_ms"] / 1000, datetime.timezone.utc)
        session_id = uuid7(rng, job["start_ms"])
        path = os.path.join(job["out"], "codex", "sessions", day.strftime("%Y/%m/%d"),
                            f"rollout-{day.strftime('%Y-%m-%dT%H-%M-%S')}-{session_id}.jsonl")
        sink = Sink(path, job["cap"])
        run_until(CodexSession(rng, texts, sink, session_id, job["cwd"], clock), sink, job["bytes"], job["lines"])
        sink.close()
        return 1, sink.size, sink.lines
    session_id = new_uuid(rng)
    project = os.path.join(job["out"], "projects", job["cwd"].replace("/", "-").replace(".", "-"))
    agents = [f"{rng.getrandbits(32):08x}" for _ in range(job["agents"])]
    share = 0.25 if agents else 0.0
    main_bytes = job["bytes"] * (1 - share)
    main_lines = None if job["lines"] is None else max(1, int(job["lines"] * (1 - share)))
    sink = Sink(os.path.join(project, session_id + ".jsonl"), job["cap"])
    session = TorvaneSession(rng, texts, sink, session_id, job["cwd"], clock, agent_ids=agents)
    run_until(session, sink, main_bytes, main_lines)
    while session.agent_ids:  # the budget ran out before every sub-agent was launched
        session.tool_step("Task")
    sink.close()
    files, size, lines = 1, sink.size, sink.lines
    for agent in agents:
        sub_sink = Sink(os.path.join(project, session_id, "subagents", f"agent-{agent}.jsonl"), job["cap"])
        sub = TorvaneSession(rng, texts, sub_sink, session_id, job["cwd"], Clock(job["start_ms"]), agent_id=agent)
        sub_lines = None if job["lines"] is None else max(1, int(job["lines"] * share / len(agents)))
        run_until(sub, sub_sink, job["bytes"] * share / len(agents), sub_lines)
        sub_sink.close()
        files, size, lines = files + 1, size + sub_sink.size, lines + sub_sink.lines
    return files, size, lines


def split_job(job: dict, cap: int) -> list[dict]:
    """A session whose budget is over the cap, as that many sessions of equal shares (each
    a session of its own, a few minutes after the one before), so that the corpus keeps its
    size in more sessions rather than bigger ones. The shares aim a little under the cap,
    since a session overshoots its budget by up to a step; the sink cuts what still does."""
    room = cap * 0.9
    parts = max(1, math.ceil(job["bytes"] / room))
    if parts == 1:
        return [job]
    lines = job["lines"]
    return [dict(job, bytes=job["bytes"] / parts, lines=None if lines is None else max(1, round(lines / parts)),
                 start_ms=job["start_ms"] + k * 600_000) for k in range(parts)]


def plan_jobs(args) -> list[dict]:
    rng = random.Random(args.seed)
    cwds = [f"/home/dev/src/{''.join(rng.choices(SYLLABLES, k=3))}{rng.choice(('', '-api', '.site', '-cli'))}"
            for _ in range(args.projects)]
    weights = [math.exp(1.3 * rng.gauss(0, 1)) for _ in range(args.sessions)]
    total_w = sum(weights)
    n_codex = round(args.sessions * args.codex_share)
    codex_at = set(rng.sample(range(args.sessions), n_codex))
    base_ms = 1_746_000_000_000
    jobs = []
    for i, w in enumerate(weights):
        share = w / total_w
        jobs.append({
            "kind": "codex" if i in codex_at else "torvane",
            "cwd": rng.choice(cwds),
            "bytes": share * args.total_mb * MB,
            "lines": None if args.lines is None else max(1, round(share * args.lines)),
            "agents": rng.randint(1, 3) if i not in codex_at and rng.random() < args.subagent_share else 0,
            "start_ms": base_ms + rng.randrange(90 * 86_400_000),
        })
    for k in range(args.big_files):
        jobs.append({"kind": "torvane", "cwd": "/home/dev/src/bigrepo", "bytes": args.big_mb * MB, "lines": None,
                     "agents": 0, "start_ms": base_ms + rng.randrange(90 * 86_400_000)})
    cap = None if args.max_session_mb is None else int(args.max_session_mb * MB)
    if cap is not None:
        jobs = [part for job in jobs for part in split_job(job, cap)]
    # Biggest first, so a pool of workers is not left waiting on one late large file.
    order = sorted(range(len(jobs)), key=lambda i: -jobs[i]["bytes"])
    for index, job in enumerate(jobs):
        job.update(index=index, seed=args.seed, out=args.out, cap=cap)
    return [jobs[i] for i in order]


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out", required=True, help="corpus directory (projects/ and codex/sessions/ are made in it)")
    p.add_argument("--projects", type=int, default=8, help="number of project directories")
    p.add_argument("--sessions", type=int, default=200, help="number of sessions, Codex rollouts included")
    size = p.add_mutually_exclusive_group()
    size.add_argument("--total-mb", type=float, default=256.0, help="approximate size of the sessions, big files aside")
    size.add_argument("--lines", type=int, help="approximate number of lines of the sessions, instead of --total-mb")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--big-files", type=int, default=0, help="extra single-session files of --big-mb each")
    p.add_argument("--big-mb", type=float, default=1100.0)
    p.add_argument("--max-session-mb", type=float,
                   help="cap on each file's size: bigger sessions are split into several, a file still over it is "
                        "cut at a line bound")
    p.add_argument("--codex-share", type=float, default=0.1, help="share of sessions written as Codex rollouts")
    p.add_argument("--subagent-share", type=float, default=0.15, help="share of sessions that run sub-agents")
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="worker processes")
    p.add_argument("--quiet", action="store_true")
    args = p.parse_args(argv)
    if args.projects < 1 or args.sessions < 1 or not 0 <= args.codex_share <= 1:
        p.error("--projects and --sessions must be positive and --codex-share within 0..1")
    if args.max_session_mb is not None and args.max_session_mb <= 0:
        p.error("--max-session-mb must be positive")
    args.out = os.path.abspath(args.out)
    for sub in ("projects", "codex"):
        if os.path.isdir(os.path.join(args.out, sub)) and os.listdir(os.path.join(args.out, sub)):
            p.error(f"{os.path.join(args.out, sub)} is not empty; remove it or choose another --out")
    jobs = plan_jobs(args)
    started = time.monotonic()
    job_texts(args.seed)  # built once here; forked workers share it
    if args.jobs <= 1:
        results = [write_job(j) for j in jobs]
    else:
        with multiprocessing.get_context("fork").Pool(min(args.jobs, len(jobs))) as pool:
            results = pool.map(write_job, jobs, chunksize=1)
    seconds = time.monotonic() - started
    files = sum(r[0] for r in results)
    size = sum(r[1] for r in results)
    lines = sum(r[2] for r in results)
    if not args.quiet:
        print(f"{files} files, {lines} lines, {size / MB:.1f} MB in {seconds:.1f} s "
              f"({size / MB / max(seconds, 1e-9):.0f} MB/s) under {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
