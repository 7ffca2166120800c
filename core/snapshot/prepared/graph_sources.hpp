// The sources of a prepared graph: resolving a source path with its status, the sidechain
// directory of a transcript, which directory entries are candidates, and the two digests
// that name a graph (its content revision and the request it answers).
#pragma once

#include <sys/stat.h>

#include <span>
#include <string>
#include <string_view>

#include "core/status/error.hpp"
#include "core/snapshot/prepared/records.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_prepared {

struct ResolvedSource {
    std::string path;  // the canonical absolute path
    struct stat status {};
};

// The real path and the status (links followed) of `path`; an operating-system error is
// missing, permission_denied or changed with its text (a zero byte in the path: changed).
status::Result<ResolvedSource> resolve_source_status(std::string_view path);

// "<parent>/<stem>/subagents": "source has no parent" or "source has no stem" when the
// path lacks either.
status::Result<std::string> sidechain_directory_of(std::string_view transcript_path);

// A sidechain directory entry is a candidate when its extension is exactly "jsonl" and its
// name does not begin with "._".
bool is_sidechain_candidate(std::string_view file_name);

struct GraphSource {
    std::string path;
    snapshot_prepared::SourceIdentity identity;
};

// Lowercase hexadecimal SHA-256 over each source's path bytes followed by its six-part
// key, in order.
std::string graph_revision(std::span<const GraphSource> sources);

// Lowercase hexadecimal SHA-256 of the canonical JSON of {thread_ids, roots, direct_paths,
// active_since_unix_ms} of the request and {registry_generation, admission, authority} of
// the context (each null when absent); the canonical writer's failure is invalid_request.
status::Result<std::string> graph_request_digest(const value::Value& request,
                                                                const value::Value& context);

}  // namespace rz::core::snapshot_prepared
