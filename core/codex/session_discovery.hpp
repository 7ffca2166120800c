// Finding Codex rollout files: the sessions root, every rollout newest first, one
// session's rollout by id, and the rollouts whose head names a given parent thread.
// Read only; nothing here reports an error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz::core::codex {

struct RolloutFile {
    std::string path;  // as the walk joined it, not resolved
    std::string id;    // the 36-character id ending the file name
    bool compressed = false;  // ".jsonl.zst"
    bool operator==(const RolloutFile&) const = default;
};

// The given root as it is, else $HOME (or the password-database home) / .codex / sessions.
std::string codex_sessions_root(std::optional<std::string_view> root);

// Every rollout below `root`: newest timestamp text first, ties by path components.
std::vector<RolloutFile> discover_rollouts(std::string_view root);

// The canonical path of the first uncompressed rollout of `session_id`, in discovery order.
std::optional<std::string> resolve_codex_session(std::string_view session_id, std::string_view root);

// The `parent_thread_id` of the session head in rollout bytes, or nothing when the bytes
// hold no session head or the head names no parent. The Codex rollout reader provides it.
using RolloutHeadParent = std::function<std::optional<std::string>(std::string_view rollout_bytes)>;

// The uncompressed rollouts, other than the session's own, whose head line names
// `session_id` as parent thread; in discovery order.
std::vector<RolloutFile> find_codex_children(std::string_view session_id, std::string_view root,
                                             const RolloutHeadParent& head_parent);

// The pieces of a rollout name, exposed for tests.
bool is_rollout_timestamp(std::string_view text);  // "%Y-%m-%dT%H-%M-%S", a real date
bool is_uuid_v7_text(std::string_view text);

// The first line of a file, line feed included, read up to 1 MiB; a file without a line
// feed counts whole. Nothing when it cannot be read, is not a regular file, or its first
// line is longer than that.
std::optional<std::string> read_rollout_head(std::string_view path);

}  // namespace rz::core::codex
