// Resolving a graph's source paths and sidechain directory, and the digests of its content
// revision and of the request it answers.
#include "core/snapshot/prepared/graph_sources.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include "core/canonical_json/canonical_json.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/prepared/errors.hpp"
#include "core/snapshot/prepared/key.hpp"
#include "core/support/hash.hpp"

namespace rz::core::snapshot_prepared {

// Works out where a graph's sources lie and reduces them and the request to digests. Path
// resolution asks the file system, while the sidechain helpers work on the text of names alone,
// without checking that anything exists. The two digests answer separate questions: the revision
// follows the sources and their identities, and the request digest follows what was asked and in
// which context. The functions share no state, and failures come back as status errors.
status::Result<ResolvedSource> resolve_source_status(std::string_view path) {
    support::Result<std::string, support::OsError> real = snapshot_budget::resolve_realpath(path);
    if (!real) return snapshot_budget::os_error_value(real.error());
    ResolvedSource out;
    out.path = std::move(real).value();
    // Uses the resolved path, so status and path refer to the same name. A file removed after it
    // was resolved is reported here as an error.
    if (::stat(out.path.c_str(), &out.status) != 0) return snapshot_budget::os_error_value(support::OsError{errno, {}});
    return out;
}

namespace {
std::string_view file_name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
}  // namespace

status::Result<std::string> sidechain_directory_of(std::string_view transcript_path) {
    const std::size_t slash = transcript_path.rfind('/');
    const std::string_view name = file_name_of(transcript_path);
    // A bare name, or the root itself, has no directory to hold its sidechains.
    if (slash == std::string_view::npos || (slash == 0 && name.empty())) return source_has_no_parent();
    // An empty name comes from a trailing slash, as in "/a/b/".
    if (name.empty() || name == "." || name == "..") return source_has_no_stem();
    const std::size_t dot = name.rfind('.');
    // Only the last extension is cut, and a leading dot does not start one: "b.tar.jsonl" gives
    // "b.tar", and ".jsonl" stays whole.
    const std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    const std::string_view parent = slash == 0 ? std::string_view("/") : transcript_path.substr(0, slash);
    std::string out(parent);
    // The root already ends in a slash: "/s.jsonl" gives "/s/subagents", and "/a/s.jsonl" gives
    // "/a/s/subagents".
    if (out.back() != '/') out += '/';
    out.append(stem).append("/subagents");
    return out;
}

bool is_sidechain_candidate(std::string_view file_name) {
    if (file_name.starts_with("._")) return false;
    const std::size_t dot = file_name.rfind('.');
    // "a.jsonl" passes, while ".jsonl", "a.JSONL" and "a.jsonl.bak" do not.
    return dot != std::string_view::npos && dot != 0 && file_name.substr(dot + 1) == "jsonl";
}

std::string graph_revision(std::span<const GraphSource> sources) {
    support::Sha256 hash;
    // The order counts: the same sources in another order give another revision, so callers must
    // list them consistently.
    for (const GraphSource& source : sources) {
        hash.update(source.path);
        hash.update(snapshot_prepared::format_facts_key(source.identity));
    }
    return hash.finish_hex();
}

status::Result<std::string> graph_request_digest(const value::Value& request,
                                                                const value::Value& context) {
    std::vector<value::Member> members;
    auto take = [&](const value::Value& from, std::string_view name) {
        const value::Value* v = from.find(name);
        // An absent member and an explicit null are written alike, so they give the same digest.
        members.emplace_back(std::string(name), v ? *v : value::Value::null());
    };
    take(request, "thread_ids");
    take(request, "roots");
    take(request, "direct_paths");
    take(request, "active_since_unix_ms");
    take(context, "registry_generation");
    take(context, "admission");
    take(context, "authority");
    std::string text;
    const support::Status<> written = canonical_json::write_canonical_json(value::Value::object(std::move(members)), text);
    if (!written) return status::Error::invalid_request(written.error().message);
    return support::sha256_hex(text);
}

}  // namespace rz::core::snapshot_prepared
