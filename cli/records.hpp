// The typed records of the command line: one record a subcommand, read from the parsed
// arguments by the argument tree's reader and handed to that subcommand's runner. Paths
// are the bytes the operating system gave (never re-encoded); texts are valid UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/scan/engine/limit_request.hpp"

namespace rz::cli {

// Which transcripts a command reads (--root, --project, --contains, --limit, --all).
struct DiscoveryOpts {
    std::optional<std::string> root;  // path bytes
    std::optional<std::string> project;
    std::optional<std::string> contains;
    std::optional<std::uint64_t> limit;
    bool all = false;
    bool operator==(const DiscoveryOpts&) const = default;
};

// The work limits of the bounded grep scan; absent means the scan's default.
using ScanOptions = core::scan::ScanLimitRequest;

struct List {
    DiscoveryOpts discovery;
    std::string provider = "torvane";  // "torvane", "codex" or "all"
    std::optional<std::string> codex_root;
    bool json = false;
    bool operator==(const List&) const = default;
};

struct Show {
    std::string path;
    std::optional<std::uint64_t> head;
    std::optional<std::uint64_t> tail;
    std::optional<std::string> range;  // "A:B", read by the runner
    bool all = false;
    std::vector<std::string> kinds;  // event kind names, command-line order
    bool signal = false;
    bool no_junk = false;
    bool errors = false;
    bool thinking = false;
    std::uint64_t width = 100;
    bool uuids = false;
    bool json = false;
    bool operator==(const Show&) const = default;
};

struct Grep {
    std::string pattern;
    std::vector<std::string> patterns;
    bool scan_json = false;
    ScanOptions scan_options;
    std::vector<std::string> paths;
    DiscoveryOpts discovery;
    std::optional<std::string> corpus;
    std::vector<std::string> kinds;
    std::optional<std::string> tool;
    bool errors = false;
    bool ignore_case = false;
    std::vector<std::string> wheres;  // "text", "thinking", "tools"
    std::uint64_t context = 0;
    std::optional<std::uint64_t> max_matches;  // absent and 0 differ
    std::uint64_t width = 100;
    bool uuids = false;
    bool with_result = false;
    bool json = false;
    bool operator==(const Grep&) const = default;
};

struct Corpus {
    std::string pattern;
    std::vector<std::string> paths;
    DiscoveryOpts discovery;
    std::vector<std::string> wheres;
    bool ignore_case = false;
    std::uint64_t window = 200;
    std::string out;
    bool operator==(const Corpus&) const = default;
};

struct Stats {
    std::vector<std::string> paths;
    DiscoveryOpts discovery;
    bool per_file = false;
    bool json = false;
    bool operator==(const Stats&) const = default;
};

struct Tools {
    std::vector<std::string> paths;
    DiscoveryOpts discovery;
    std::optional<std::string> tool;
    std::optional<std::string> file;  // a glob
    std::optional<std::string> since;  // time texts, read by the runner
    std::optional<std::string> until;
    bool json = false;
    bool operator==(const Tools&) const = default;
};

struct Blame {
    std::string path;
    std::optional<std::string> root;
    bool all_projects = false;
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::uint64_t> limit;
    bool json = false;
    bool operator==(const Blame&) const = default;
};

struct Attribute {
    std::string path;
    std::optional<std::string> root;
    bool all_projects = false;
    bool json = false;
    bool operator==(const Attribute&) const = default;
};

// The shared shape of the three fact commands that take no filters of their own.
struct FactArgs {
    std::vector<std::string> paths;
    DiscoveryOpts discovery;
    bool json = false;
    bool operator==(const FactArgs&) const = default;
};
struct Commands : FactArgs {};
struct Permissions : FactArgs {};
struct Mcp : FactArgs {};

struct Slice {
    std::string session;
    std::string since;
    std::string until;
    std::optional<std::string> root;
    bool operator==(const Slice&) const = default;
};

struct Scratchpad {
    std::string session;
    bool operator==(const Scratchpad&) const = default;
};

struct Digest {
    std::optional<std::string> check;
    bool operator==(const Digest&) const = default;
};

struct Watch {
    std::vector<std::string> roots;
    double poll = 1.0;
    bool from_start = false;
    bool json = false;
    bool operator==(const Watch&) const = default;
};

// The nested subcommands of `corrections`.
struct Add {
    std::string session;
    std::string source;
    std::string anchor;
    std::string incorrect_file;
    std::optional<std::int64_t> ts_ms;
    std::optional<std::string> origin;  // "session", "git" or "review"
    std::string incorrect_old;
    std::string incorrect_new;
    std::optional<std::string> incorrect_digest;
    std::optional<std::string> correction_file;
    std::optional<std::string> correction_old;
    std::optional<std::string> correction_new;
    std::optional<std::string> correction_commit;
    std::optional<std::string> correction_text;
    double overlap = 0.0;
    std::optional<std::string> repo;
    std::optional<std::string> detail_json;
    bool operator==(const Add&) const = default;
};

struct Query {
    std::optional<std::string> session;
    std::optional<std::string> repo;
    std::optional<std::string> digest;
    std::optional<std::int64_t> since;
    std::optional<std::string> source;
    bool operator==(const Query&) const = default;
};

struct Sql {
    std::string statement;
    bool operator==(const Sql&) const = default;
};

using CorrectionsCommand = std::variant<Add, Query, Sql>;

struct Corrections {
    CorrectionsCommand command;
    bool operator==(const Corrections&) const = default;
};

// The chosen subcommand, in the tree's order.
using CliCommand = std::variant<List, Show, Grep, Corpus, Stats, Tools, Blame, Attribute, Commands, Permissions,
                                Mcp, Slice, Scratchpad, Digest, Watch, Corrections>;

// The top-level record: no command when none was given.
struct Cli {
    std::optional<CliCommand> command;
};

}  // namespace rz::cli
