// The argument tree: each subcommand is one table whose rows declare an argument and the
// record field it fills, so the declaration and the reading cannot drift apart.
#include "cli/lib/tree.hpp"

#include <charconv>
#include <cstdlib>
#include <memory>
#include <utility>

#include "cli/timearg/timearg.hpp"
#include "core/model/entry.hpp"
#include "core/scan/engine/limit_request.hpp"

namespace rz::cli {

namespace {

using args::Action;
using args::Arg;
using args::Matches;
using args::ValueKind;
using Read = std::optional<ReadError>;

// Declares the command line's argument tree and turns a parse's matches into typed records. The
// `A` builder describes an argument, a Table pairs it with a member pointer of the record, and an
// Entry hides the record type so that different subcommands fit in one list. build_cli_command
// rebuilds that list and copies its commands out for the parser; read_cli later finds the entry by
// name and runs its fields over the matches. The list is kept per thread, so a read on another
// thread uses a list of its own.
ReadError missing(std::string_view id) {
    return ReadError{ReadError::Kind::missing_argument,
                     "the following required argument was not provided: " + std::string(id)};
}

// The texts in the rows are views: each row's words become strings inside these builders,
// not at each of the tree's hundred-odd call sites, whose temporaries made the function
// that builds the tree the largest of the command line.
std::vector<std::string> words_of(std::initializer_list<std::string_view> words) {
    return std::vector<std::string>(words.begin(), words.end());
}

// One argument of the tree, built row by row.
struct A {
    // Starts out in opt, flag or pos and is refined by chained calls. The setters written as a
    // comma expression assign first and then yield *this, which is what lets the calls chain.
    Arg arg;
    A& help(std::string_view text) { return arg.help = std::string(text), *this; }
    A& required() { return arg.required = true, *this; }
    A& value_default(std::string_view text) { return arg.default_text = std::string(text), *this; }
    A& choices(std::vector<std::string> words) {
        // Replaces the value kind that opt was given, as check does with ValueKind::custom; if an
        // argument used both, the later call would decide the kind.
        arg.kind = ValueKind::choice;
        arg.choices = std::move(words);
        return *this;
    }
    A& choices(std::initializer_list<std::string_view> words) { return choices(words_of(words)); }
    A& short_name(char c) { return arg.short_name = c, *this; }
    A& long_name(std::string_view name) { return arg.long_name = std::string(name), *this; }
    A& append() { return arg.action = Action::append, *this; }
    A& many() { return arg.many_values = true, *this; }
    // Adds to the ids already required, whereas conflicts replaces its whole list. Both take
    // argument ids, not the spelling on the command line: `scan_json`, not `--scan-json`.
    A& requires_id(std::string_view id) { return arg.requires_ids.emplace_back(id), *this; }
    A& conflicts(std::initializer_list<std::string_view> ids) { return arg.conflicts_with = words_of(ids), *this; }
    A& hyphen_values() { return arg.allow_hyphen_values = true, *this; }
    A& check(args::ValueCheck c) {
        arg.kind = ValueKind::custom;
        arg.check = std::move(c);
        return *this;
    }
    A& env(std::string_view name) {
        // getenv needs a terminated string, which a view does not promise, hence the copy.
        std::string key(name);
        // The value is copied while the tree is being built, so a later change of the environment
        // does not reach this argument. The variable's name is stored below even when the variable
        // is unset.
        if (const char* v = std::getenv(key.c_str())) arg.env_value = std::string(v);
        arg.env = std::move(key);
        return *this;
    }
};

std::string upper(std::string_view id) {
    std::string s(id);
    // Handles ASCII letters only and does not depend on the locale: `max_events` gives
    // `MAX_EVENTS`, and underscores stay.
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string hyphenated(std::string_view id) {
    std::string s(id);
    // Ids are spelled like record fields and option names with hyphens: `no_junk` becomes
    // `no-junk`.
    for (char& c : s)
        if (c == '_') c = '-';
    return s;
}

A opt(std::string_view id, ValueKind kind = ValueKind::text) {
    A a;
    // This name is only a first choice, which long_name may replace. The id stays the key for
    // reading: `kinds` is typed as `--kind` but is still looked up as `kinds`.
    a.arg.long_name = hyphenated(id);
    a.arg.value_name = upper(id);
    a.arg.kind = kind;
    a.arg.id = std::string(id);
    return a;
}

A flag(std::string_view id) {
    A a;
    a.arg.long_name = hyphenated(id);
    // A flag takes no value, so neither a value name nor a value kind is set. It is read back
    // through Matches::flag into a bool field.
    a.arg.action = Action::set_true;
    a.arg.id = std::string(id);
    return a;
}

A pos(std::string_view id, ValueKind kind) {
    A a;
    // No long name is set, which is what sets a positional argument apart from one made by opt.
    // The kind has no default here, so each caller states it.
    a.arg.value_name = upper(id);
    a.arg.kind = kind;
    a.arg.id = std::string(id);
    return a;
}

// Numeric default texts, rendered once per process.
const std::string& number_text(std::uint64_t n) {
    // Callers pass 0, 100 or 200. Any other number would also come out as `200`, so a new default
    // needs its own string and its own test in the chain below.
    static const std::string zero = std::to_string(0), hundred = std::to_string(100), two_hundred = std::to_string(200);
    return n == 0 ? zero : n == 100 ? hundred : two_hundred;
}
std::string shortest_float_text(double value) {
    char buf[32];
    // Without a format or precision, to_chars writes the shortest text that reads back as the same
    // double: 1.0 gives `1` and 0.0 gives `0`. It adds no terminator, so the end comes from r.ptr;
    // the longest such text of a double is 24 characters, within the 32 here.
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}
const std::string& poll_default_text() {
    static const std::string text = shortest_float_text(1.0);
    return text;
}
const std::string& overlap_default_text() {
    static const std::string text = shortest_float_text(0.0);
    return text;
}

const std::vector<std::string>& event_kind_words() {
    // Taken from the model's own table, so a kind added there becomes a valid `--kind` word
    // without an edit here. The list is built at the first call and copied into each argument that
    // uses it.
    static const std::vector<std::string> words = [] {
        std::vector<std::string> out;
        for (const auto& [kind, name] : core::model::kEventKindNames) out.emplace_back(name);
        return out;
    }();
    return words;
}

// The readers of the shared option sets, which fill one struct of the record each.
Read read_discovery(const Matches& m, DiscoveryOpts& d) {
    // The ids must equal those declared in add_discovery, because nothing ties the two lists
    // together at compile time. The first four values stay empty when not given; only `all` can be
    // reported missing.
    d.root = m.one<std::string>("root");
    d.project = m.one<std::string>("project");
    d.contains = m.one<std::string>("contains");
    d.limit = m.one<std::uint64_t>("limit");
    auto all = m.flag("all");
    if (!all) return missing("all");
    d.all = *all;
    return std::nullopt;
}

Read read_scan_options(const Matches& m, ScanOptions& s) {
    // A limit that was not given stays empty, which keeps it apart from a limit of 0. This reader
    // has no failing path; it returns Read so that Field::read can pass its result on like the
    // others.
    s.max_read_bytes = m.one<std::uint64_t>("max_read_bytes");
    s.max_source_read_bytes = m.one<std::uint64_t>("max_source_read_bytes");
    s.max_events = m.one<std::uint64_t>("max_events");
    s.max_output_bytes = m.one<std::uint64_t>("max_output_bytes");
    s.max_discovery_entries = m.one<std::uint64_t>("max_discovery_entries");
    s.max_sources = m.one<std::uint64_t>("max_sources");
    s.timeout_ms = m.one<std::uint64_t>("timeout_ms");
    return std::nullopt;
}

// Reading one field from the matches, by the field's type: a required value is missing
// when the parse gave none, an optional one and a list stay empty.
template <class T>
Read read_one(const Matches& m, const std::string& id, T& out) {
    // In a Read, an empty optional means success and a held value is the error. `T` must be the
    // type the parser stored for the argument's kind, such as std::uint64_t for ValueKind::count.
    auto v = m.one<T>(id);
    if (!v) return missing(id);
    out = *std::move(v);
    return std::nullopt;
}

Read read_value(const Matches& m, const std::string& id, bool& out) {
    auto v = m.flag(id);
    // Asks whether there is an answer, not whether it is true: a flag that was left out reads as
    // false and is no error.
    if (!v) return missing(id);
    out = *v;
    return std::nullopt;
}

// One field of record R and the argument it is read from: the one member pointer of the
// field's type is set. A table of these, read by one loop, stands for a reader a field:
// a callable a field compiled a function object of its own for each field type of each
// record.
template <class R>
struct Field {
    // The key looked up in the matches. It stays empty for the discovery and scan fields, whose
    // readers use fixed ids of their own.
    std::string id;
    bool R::*flag = nullptr;
    std::string R::*text = nullptr;
    std::uint64_t R::*count = nullptr;
    double R::*real = nullptr;
    std::vector<std::string> R::*texts = nullptr;
    std::optional<std::string> R::*maybe_text = nullptr;
    std::optional<std::uint64_t> R::*maybe_count = nullptr;
    std::optional<std::int64_t> R::*maybe_integer = nullptr;
    DiscoveryOpts R::*discovery = nullptr;
    ScanOptions R::*scan = nullptr;

    Read read(R& r, const Matches& m) const {
        // A null member pointer tests as false, so the one that is set picks the reader. The last
        // line takes `scan` without a test, so a new field type needs its own line above it.
        if (flag) return read_value(m, id, r.*flag);
        if (text) return read_one(m, id, r.*text);
        if (count) return read_one(m, id, r.*count);
        if (real) return read_one(m, id, r.*real);
        // The comma assigns first and then returns an empty Read, meaning success. An empty list
        // or optional is a valid result, so these four kinds of field never report a missing
        // argument.
        if (texts) return r.*texts = m.many<std::string>(id), std::nullopt;
        if (maybe_text) return r.*maybe_text = m.one<std::string>(id), std::nullopt;
        if (maybe_count) return r.*maybe_count = m.one<std::uint64_t>(id), std::nullopt;
        if (maybe_integer) return r.*maybe_integer = m.one<std::int64_t>(id), std::nullopt;
        if (discovery) return read_discovery(m, r.*discovery);
        return read_scan_options(m, r.*scan);
    }
};

// A subcommand's table: its command and one field a row, read in the order of the rows.
template <class R>
struct Table {
    args::Command cmd;
    std::vector<Field<R>> fields;

    Table(std::string_view name, std::string_view about, std::string_view group) {
        cmd.name = std::string(name);
        cmd.about = std::string(about);
        // Must be the first group pushed, because members fills groups.front(); the groups of the
        // shared option sets are appended behind it.
        cmd.groups.push_back(args::Group{std::string(group), {}, true, false});
    }

    // The row's argument, the field of `field`'s type left to the caller to set.
    Field<R>& row(A a) {
        // The reference lasts only until the next row, since growing the vector may move its
        // elements. The add overloads use it at once and do not keep it.
        Field<R>& field = fields.emplace_back();
        // Copied before the argument is moved into the command below, after which its id could no
        // longer be relied on.
        field.id = a.arg.id;
        // A flag or an argument with a default has a value even when the user gives none, so
        // `required` is cleared whatever the row asked for. This runs after the chained setters,
        // so their order does not matter.
        if (a.arg.action == Action::set_true || a.arg.default_text) a.arg.required = false;
        cmd.args.push_back(std::move(a.arg));
        return field;
    }
    // A member of a base of R converts to a member of R, so the fact commands' shared
    // fields go through these too.
    void add(bool R::*m, A a) { row(std::move(a)).flag = m; }
    // The type of the record's member picks the overload, and with it the reader. Changing a field
    // from std::uint64_t to an optional of it is enough to make an absent value empty instead of
    // an error.
    void add(std::string R::*m, A a) { row(std::move(a)).text = m; }
    void add(std::uint64_t R::*m, A a) { row(std::move(a)).count = m; }
    void add(double R::*m, A a) { row(std::move(a)).real = m; }
    void add(std::vector<std::string> R::*m, A a) { row(std::move(a)).texts = m; }
    void add(std::optional<std::string> R::*m, A a) { row(std::move(a)).maybe_text = m; }
    void add(std::optional<std::uint64_t> R::*m, A a) { row(std::move(a)).maybe_count = m; }
    void add(std::optional<std::int64_t> R::*m, A a) { row(std::move(a)).maybe_integer = m; }

    // Replaces the member list of the subcommand's own group. The ids are plain text, so a row
    // that is added or renamed has to be changed here as well where a table lists its members.
    void members(std::vector<std::string> ids) { cmd.groups.front().members = std::move(ids); }
    void members(std::initializer_list<std::string_view> ids) { members(words_of(ids)); }

    void add_discovery(DiscoveryOpts R::*member) {
        // These ids appear three times: here, in the options below and in read_discovery. A new
        // option of the set has to be added in all three places, and in DiscoveryOpts.
        args::Group group{"DiscoveryOpts", {"root", "project", "contains", "limit", "all"}, true, false};
        cmd.groups.push_back(group);
        // The arguments go straight into the command and not through row, because the five of them
        // share the single field added at the end, which fills the whole struct.
        cmd.args.push_back(opt("root", ValueKind::path).help("Projects directory to search [default: ~/.torvane/projects]").arg);
        cmd.args.push_back(opt("project").help("Substring filter over project directory names").arg);
        cmd.args.push_back(opt("contains").help("Substring filter over transcript file names").arg);
        cmd.args.push_back(
            opt("limit", ValueKind::count)
                .help("Keep only the newest N transcripts [default: " + std::to_string(core::scan::kDefaultSourceLimit) +
                      ", uncapped for corpus]")
                .arg);
        cmd.args.push_back(flag("all").help("Ignore --limit").arg);
        fields.emplace_back().discovery = member;
    }

    void add_scan_options(ScanOptions R::*member) {
        // The ids are the ones read_scan_options asks for. Each row becomes an option through opt,
        // so `timeout_ms` is typed as `--timeout-ms`, and all are counts to match the
        // std::uint64_t that the reader requests.
        static const std::pair<const char*, const char*> kRows[] = {
            {"max_read_bytes", "Maximum cumulative source and logical projection bytes."},
            {"max_source_read_bytes", "Maximum cumulative source bytes read."},
            {"max_events", "Maximum cumulative preparation and event traversal work."},
            {"max_output_bytes", "Maximum emitted output bytes."},
            {"max_discovery_entries", "Maximum filesystem entries examined during discovery."},
            {"max_sources", "Maximum transcripts the scan opens."},
            {"timeout_ms", "Deadline for the complete scan in milliseconds."},
        };
        args::Group group{"ScanOptions", {}, true, false};
        for (const auto& [id, help] : kRows) {
            group.members.push_back(id);
            cmd.args.push_back(opt(id, ValueKind::count).help(help).arg);
        }
        // Pushed after the loop because push_back stores a copy, which would miss members added
        // later.
        cmd.groups.push_back(group);
        fields.emplace_back().scan = member;
    }

    // The record read from the matches, as the alternative R of `Out` (a variant).
    template <class Out>
    core::support::Result<Out, ReadError> read(const Matches& m) const {
        // Starts from empty braces, so a member without a row keeps its default. The first field
        // that fails ends the read and the half-filled record is dropped.
        R record{};
        for (const auto& field : fields)
            if (auto failed = field.read(record, m)) return *std::move(failed);
        // Names the alternative outright instead of leaving it to conversion. With `Out` as a
        // parameter, the same Table code serves both CliCommand and the nested CorrectionsCommand.
        return Out(std::in_place_type<R>, std::move(record));
    }
};

// One subcommand of the tree, its record type erased: its table and the reader of it.
struct Entry {
    // The command given to the parser and matched by name. The table holds its own copy, which
    // reading does not use.
    args::Command cmd;
    // The pointer remembers how to destroy the real Table type although it is held as void, and
    // copies of an Entry share one table. It is null for `corrections`, whose reader ignores it.
    std::shared_ptr<const void> table;
    core::support::Result<CliCommand, ReadError> (*read)(const void* table, const Matches& m);
};

template <class R>
core::support::Result<CliCommand, ReadError> read_entry(const void* table, const Matches& m) {
    // The cast is valid only for a table of the same R. entry() guarantees this by storing
    // read_entry<R> next to a Table<R>, so an Entry's reader must be called with that Entry's own
    // table.
    return static_cast<const Table<R>*>(table)->template read<CliCommand>(m);
}

template <class R>
Entry entry(Table<R> table) {
    // Copied out first, because the return statement moves the table into shared storage.
    args::Command cmd = table.cmd;
    return Entry{std::move(cmd), std::make_shared<const Table<R>>(std::move(table)), &read_entry<R>};
}

A json_flag(std::string_view help) { return flag("json").help(help); }
const char* const kEnvelopeJsonHelp =
    "Emit JSONL event envelopes with i, kind, meta, model, text, blocks, stop_reason, and usage";
const char* const kWindowHelpSince = "(RFC 3339, YYYY-MM-DD, or a duration like 2d)";

template <class R>
void add_fact_args(Table<R>& t, std::string_view json_help) {
    // The record must have `paths`, `discovery` and `json` members that fit these overloads,
    // otherwise the template does not compile. The rows are declared and read in this order.
    t.add(&R::paths, pos("paths", ValueKind::path).many());
    t.add_discovery(&R::discovery);
    t.add(&R::json, json_flag(json_help));
}

Table<Add> add_table() {
    Table<Add> t("add", "Append one correction to the ledger (idempotent)", "Add");
    t.add(&Add::session, opt("session").required().help("The Torvane session UUID the edit fired in"));
    t.add(&Add::source, opt("source").required().help("The writing system, e.g. tc-review"));
    t.add(&Add::anchor, opt("anchor").required().help("The feedback anchor uuid, or review:<reviewID>:<commentID>"));
    t.add(&Add::incorrect_file, opt("incorrect_file").required().help("The file the incorrect edit targeted"));
    // The default named in the help is text only: no default value is set on the argument, so the
    // parse supplies none and applying it is left to the code that uses the record.
    t.add(&Add::ts_ms, opt("ts_ms", ValueKind::integer).help("Edit timestamp in ms [default: now]"));
    t.add(&Add::origin, opt("origin").choices({"session", "git", "review"}));
    t.add(&Add::incorrect_old, opt("incorrect_old").value_default("").help("Content the incorrect edit replaced"));
    t.add(&Add::incorrect_new, opt("incorrect_new").value_default("").help("Content the incorrect edit wrote"));
    t.add(&Add::incorrect_digest, opt("incorrect_digest").help("Cross-language tool digest; omit for review rows"));
    t.add(&Add::correction_file, opt("correction_file"));
    t.add(&Add::correction_old, opt("correction_old"));
    t.add(&Add::correction_new, opt("correction_new"));
    t.add(&Add::correction_commit, opt("correction_commit"));
    t.add(&Add::correction_text, opt("correction_text").help("The reviewer's verbatim note, for review rows"));
    t.add(&Add::overlap, opt("overlap", ValueKind::real).value_default(overlap_default_text()));
    t.add(&Add::repo, opt("repo").help("Repo key, stamped into detail.repo"));
    // The id follows the record field while the option is typed as `--detail`. Lookups in the
    // matches and the group's members therefore use `detail_json`.
    t.add(&Add::detail_json, opt("detail_json").long_name("detail").help("Extra JSON object merged into detail"));
    std::vector<std::string> ids;
    // Collected from the arguments themselves, so a new row joins the group without a second edit.
    // It must run after the last add, since later rows would be left out.
    for (const auto& a : t.cmd.args) ids.push_back(a.id);
    t.members(ids);
    return t;
}

Table<Query> query_table() {
    Table<Query> t("query", "Query corrections as one JSON object per line", "Query");
    t.add(&Query::session, opt("session"));
    t.add(&Query::repo, opt("repo"));
    t.add(&Query::digest, opt("digest").help("Requires --session"));
    t.add(&Query::since, opt("since", ValueKind::integer).help("Corrections with ts_ms greater than this"));
    t.add(&Query::source, opt("source").help("Scopes --since to one producer"));
    t.members({"session", "repo", "digest", "since", "source"});
    return t;
}

Table<Sql> sql_table() {
    Table<Sql> t("sql", "Run a raw SQL statement against the ledger — the escape hatch", "Sql");
    t.add(&Sql::statement, pos("statement", ValueKind::text).required());
    t.members({"statement"});
    return t;
}

// Adds the corrections ledger's nested subcommands to `corrections`.
args::Command augment_corrections_commands(args::Command cmd) {
    // Only the commands are kept and the tables are dropped, so read_corrections_command builds
    // the chosen table again when it reads the matches.
    cmd.subcommands.push_back(add_table().cmd);
    cmd.subcommands.push_back(query_table().cmd);
    cmd.subcommands.push_back(sql_table().cmd);
    return cmd;
}

std::vector<Entry> subcommand_entries() {
    std::vector<Entry> out;
    {
        // Each block moves its finished table into an entry, after which the table must not be
        // used. The order of the blocks is the order of the subcommands in the tree.
        Table<List> t("list", "List discovered transcripts, newest first", "List");
        t.add_discovery(&List::discovery);
        t.add(&List::provider, opt("provider")
                                   .choices({"torvane", "codex", "all"})
                                   .value_default("torvane")
                                   .help("Transcript provider to list"));
        t.add(&List::codex_root,
              opt("codex_root", ValueKind::path).help("Codex sessions directory to search [default: ~/.codex/sessions]"));
        t.add(&List::json, json_flag("Emit one JSON object per transcript"));
        out.push_back(entry(std::move(t)));
    }
    {
        Table<Show> t("show", "Show a transcript's events, one compact line per event", "Show");
        t.add(&Show::path, pos("path", ValueKind::path).required());
        t.add(&Show::head, opt("head", ValueKind::count).help("Show only the first N matching events"));
        t.add(&Show::tail, opt("tail", ValueKind::count).help("Show only the last N matching events"));
        t.add(&Show::range, opt("range").help("Show raw-index range A:B (half-open; A: and :B work)"));
        // This is the command's own `all`. Adding the discovery set to this table would declare
        // the same id a second time.
        t.add(&Show::all, flag("all").help("Disable the default 200-event cap"));
        // With append, `--kind` may be repeated, and the words are gathered into the list field.
        // An empty list means that no kind was named.
        t.add(&Show::kinds, opt("kinds").long_name("kind").append().choices(event_kind_words()).help("Keep only these event kinds"));
        t.add(&Show::signal, flag("signal").help("Keep only substantive user/assistant turns"));
        t.add(&Show::no_junk, flag("no_junk").help("Drop structural junk events"));
        t.add(&Show::errors, flag("errors").help("Keep only events carrying an erroring tool result"));
        t.add(&Show::thinking, flag("thinking").help("Render thinking text inline"));
        t.add(&Show::width, opt("width", ValueKind::count).value_default(number_text(100)).help("Truncation width per chunk (0 = no cut)"));
        t.add(&Show::uuids, flag("uuids").help("Append each event's uuid"));
        t.add(&Show::json, json_flag(kEnvelopeJsonHelp));
        t.members({"path", "head", "tail", "range", "all", "kinds", "signal", "no_junk", "errors", "thinking", "width",
                   "uuids", "json"});
        out.push_back(entry(std::move(t)));
    }
    {
        Table<Grep> t("grep", "Search transcript events for a regex pattern", "Grep");
        t.cmd.long_about =
            "Search transcripts with finite read, event, source, output, and time limits. --all removes only the "
            "selected-file limit. Use repeated --pattern with --scan-json to share one traversal; incomplete scans "
            "cannot establish absence.";
        t.add(&Grep::pattern, pos("pattern", ValueKind::text).required());
        // Not to be confused with the positional `pattern` above: the ids differ by one letter,
        // and this one is typed as `--pattern`. It needs `--scan-json`, while the positional
        // pattern stays required.
        t.add(&Grep::patterns, opt("patterns").long_name("pattern").append().requires_id("scan_json"));
        t.add(&Grep::scan_json, flag("scan_json").conflicts({"json"}));
        t.add_scan_options(&Grep::scan_options);
        t.add(&Grep::paths, pos("paths", ValueKind::path).many());
        t.add_discovery(&Grep::discovery);
        // The conflicts are listed by id, so `kinds` and `wheres` stand for `--kind` and
        // `--where`. The list is kept by hand: a new flag that makes no sense for an extract has
        // to be added to it. Options left out, such as ignore_case and max_matches, may be
        // combined with `--corpus`.
        t.add(&Grep::corpus, opt("corpus", ValueKind::path)
                                 .conflicts({"paths", "root", "project", "contains", "limit", "all", "kinds", "tool",
                                             "errors", "wheres", "context", "width", "uuids", "with_result", "json"})
                                 .help("Search a `corpus` extract instead of transcripts: its windows carry no event "
                                       "structure, so discovery, kind, tool, context, and rendering flags do not apply"));
        t.add(&Grep::kinds, opt("kinds").long_name("kind").append().choices(event_kind_words()).help("Keep only these event kinds"));
        t.add(&Grep::tool, opt("tool").help("Keep only events using this tool, or carrying its results"));
        t.add(&Grep::errors, flag("errors").help("Keep only erroring tool calls and their results"));
        t.add(&Grep::ignore_case, flag("ignore_case").short_name('i').help("Case-insensitive matching"));
        t.add(&Grep::wheres, opt("wheres").long_name("where").append().choices({"text", "thinking", "tools"}).help("Search only these areas [default: all]"));
        t.add(&Grep::context, opt("context", ValueKind::count).short_name('C').value_default(number_text(0)).help("Events of context around each hit"));
        // The number in the help comes from the scan's constant, so the text follows when the
        // limit changes. The argument itself has no default, which lets a missing value be told
        // apart from an explicit 0.
        t.add(&Grep::max_matches, opt("max_matches", ValueKind::count).help("Stop after this many matches; 0 lifts the cap [default: " +
                                std::to_string(core::scan::kDefaultMaxMatches) + ", uncapped with --corpus]"));
        t.add(&Grep::width, opt("width", ValueKind::count).value_default(number_text(100)).help("Truncation width per chunk (0 = no cut)"));
        t.add(&Grep::uuids, flag("uuids").help("Append each event's uuid"));
        t.add(&Grep::with_result, flag("with_result").help("Annotate tool-use hits with their result's outcome"));
        t.add(&Grep::json, json_flag(kEnvelopeJsonHelp));
        out.push_back(entry(std::move(t)));
    }
    {
        Table<Corpus> t("corpus", "Sweep the matched transcripts into a deduped file of character windows around every hit", "Corpus");
        t.add(&Corpus::pattern, pos("pattern", ValueKind::text).required());
        t.add(&Corpus::paths, pos("paths", ValueKind::path).many());
        t.add_discovery(&Corpus::discovery);
        t.add(&Corpus::wheres, opt("wheres").long_name("where").append().choices({"text", "thinking", "tools"}).help("Search only these areas [default: all]"));
        t.add(&Corpus::ignore_case, flag("ignore_case").short_name('i').help("Case-insensitive matching"));
        // Having a default, the option yields a value even when it is not typed, here the text
        // `200` read as a count.
        t.add(&Corpus::window, opt("window", ValueKind::count).value_default(number_text(200)).help("Characters kept either side of each match"));
        t.add(&Corpus::out, opt("out", ValueKind::path).short_name('o').required().help("Write the extract here, one window per line"));
        out.push_back(entry(std::move(t)));
    }
    {
        Table<Stats> t("stats", "Summarize event, model, and tool statistics", "Stats");
        t.add(&Stats::paths, pos("paths", ValueKind::path).many());
        t.add_discovery(&Stats::discovery);
        t.add(&Stats::per_file, flag("per_file").help("One stats block per transcript"));
        t.add(&Stats::json, json_flag("Emit stats as JSON"));
        out.push_back(entry(std::move(t)));
    }
    {
        Table<Tools> t("tools", "List every tool call across the matched transcripts, one compact line each", "Tools");
        t.add(&Tools::paths, pos("paths", ValueKind::path).many());
        t.add_discovery(&Tools::discovery);
        t.add(&Tools::tool, opt("tool").help("Keep only calls to this tool"));
        t.add(&Tools::file, opt("file").help("Keep only calls touching a file matching this glob (full path or basename; any file of a multi-file call)"));
        // The first piece is made a std::string because two character pointers cannot be joined
        // with `+`.
        t.add(&Tools::since, opt("since").help(std::string("Keep only calls at or after this time ") + kWindowHelpSince));
        t.add(&Tools::until, opt("until").help(std::string("Keep only calls before this time ") + kWindowHelpSince));
        t.add(&Tools::json, json_flag("Emit one JSON object per tool call"));
        out.push_back(entry(std::move(t)));
    }
    {
        Table<Blame> t("blame", "Sessions that wrote a working-tree file, newest first", "Blame");
        t.add(&Blame::path, pos("path", ValueKind::path).required());
        // Declared on its own because this command does not take the discovery set, which would
        // bring a second `root` and `limit` along with options that do not belong here.
        t.add(&Blame::root, opt("root", ValueKind::path).help("Transcript root to scan (default ~/.torvane/projects)"));
        t.add(&Blame::all_projects, flag("all_projects").help("Scan every project dir, not just this repo's"));
        t.add(&Blame::since, opt("since").help(std::string("Keep only writes at or after this time ") + kWindowHelpSince));
        t.add(&Blame::until, opt("until").help(std::string("Keep only writes before this time ") + kWindowHelpSince));
        t.add(&Blame::limit, opt("limit", ValueKind::count).help("Keep only the newest N sessions"));
        t.add(&Blame::json, json_flag("Emit one JSON object per session"));
        t.members({"path", "root", "all_projects", "since", "until", "limit", "json"});
        out.push_back(entry(std::move(t)));
    }
    {
        Table<Attribute> t("attribute", "Classify a working-tree file: torvane:<session>, generated, or external", "Attribute");
        t.add(&Attribute::path, pos("path", ValueKind::path).required());
        t.add(&Attribute::root, opt("root", ValueKind::path).help("Transcript root to scan (default ~/.torvane/projects)"));
        t.add(&Attribute::all_projects, flag("all_projects").help("Scan every project dir, not just this repo's"));
        t.add(&Attribute::json, json_flag("Emit one JSON object"));
        t.members({"path", "root", "all_projects", "json"});
        out.push_back(entry(std::move(t)));
    }
    {
        Table<Commands> t("commands", "Tally Bash command prefixes across the matched transcripts, most frequent first", "Commands");
        add_fact_args(t, "Emit one JSON object per prefix");
        out.push_back(entry(std::move(t)));
    }
    {
        Table<Permissions> t("permissions", "List tool uses the user denied, with the instruction they gave instead", "Permissions");
        add_fact_args(t, "Emit one JSON object per denial");
        out.push_back(entry(std::move(t)));
    }
    {
        Table<Mcp> t("mcp", "Summarize MCP server and tool usage across the matched transcripts", "Mcp");
        add_fact_args(t, "Emit one JSON object per server");
        out.push_back(entry(std::move(t)));
    }
    {
        Table<Slice> t("slice", "Emit a session window's tool calls, one tc-transcript.slice/1 JSON line each", "Slice");
        t.add(&Slice::session, opt("session").required().help("Torvane session UUID"));
        t.add(&Slice::since, opt("since").required().help("Window start, RFC 3339 (inclusive)"));
        t.add(&Slice::until, opt("until").required().help("Window end, RFC 3339 (exclusive)"));
        t.add(&Slice::root, opt("root", ValueKind::path).help("Projects directory to search [default: ~/.torvane/projects]"));
        t.members({"session", "since", "until", "root"});
        out.push_back(entry(std::move(t)));
    }
    {
        Table<Scratchpad> t("scratchpad", "Print the scratchpad directory for a Torvane Code session", "Scratchpad");
        // Required, but the environment can stand in for the typed option. The variable is read
        // when this row is built, so it has to be set before build_cli_command runs.
        t.add(&Scratchpad::session, opt("session").required().env("TORVANE_CODE_SESSION_ID").help("Torvane session UUID"));
        t.members({"session"});
        out.push_back(entry(std::move(t)));
    }
    {
        Table<Digest> t("digest", "Generate the tool-digest fixture corpus from stdin, or verify one with --check", "Digest");
        t.add(&Digest::check, opt("check", ValueKind::path).help("Verify an existing fixture file instead of generating"));
        t.members({"check"});
        out.push_back(entry(std::move(t)));
    }
    {
        Table<Watch> t("watch", "Tail transcripts live, one line per newly appended event, until interrupted", "Watch");
        // The id is plural for the list field, while the option is typed as `--root`. Without it
        // the list stays empty; the directory named in the help is not filled in here.
        t.add(&Watch::roots, opt("roots", ValueKind::path).long_name("root").append().help("Projects directory to tail; repeatable [default: ~/.torvane/projects]"));
        // The check both tests and converts: it returns the parsed number as a Value, or the
        // message to show. Values that start with a hyphen are allowed, so that `-1` can reach the
        // check instead of being taken for an option.
        t.add(&Watch::poll, opt("poll")
                                .check([](std::string_view text) -> core::support::Result<args::Value, std::string> {
                                    auto r = parse_poll_seconds(text);
                                    if (!r) return std::move(r).error();
                                    return args::Value{*r};
                                })
                                .value_default(poll_default_text())
                                .hyphen_values()
                                .help("Seconds between filesystem polls"));
        t.add(&Watch::from_start, flag("from_start").help("Replay preexisting transcript content instead of tailing from EOF"));
        t.add(&Watch::json, json_flag("Emit one NDJSON object per event"));
        t.members({"roots", "poll", "from_start", "json"});
        out.push_back(entry(std::move(t)));
    }
    {
        // Built by hand and not from a Table, because this command has no fields of its own, only
        // nested subcommands.
        args::Command cmd;
        cmd.name = "corrections";
        cmd.about = "Read and write the shared code-correction ledger";
        cmd.groups.push_back(args::Group{"Corrections", {}, true, false});
        cmd = augment_corrections_commands(std::move(cmd));
        cmd.subcommand_required = true;
        cmd.arg_required_else_help = true;
        // With no table to pass on, the reader ignores its first argument and hands the matches to
        // read_corrections_command, then wraps the result in the Corrections alternative. The
        // lambda captures nothing, which is what lets it convert to the plain function pointer.
        out.push_back(Entry{std::move(cmd), nullptr,
                            [](const void*, const Matches& m) -> core::support::Result<CliCommand, ReadError> {
                                auto r = read_corrections_command(m);
                                if (!r) return std::move(r).error();
                                return CliCommand(std::in_place_type<Corrections>, Corrections{std::move(r).value()});
                            }});
    }
    return out;
}

// The tree's entries, built per run (the environment fallback is read when it is built).
const std::vector<Entry>& entries_of_this_run(bool rebuild) {
    // Each thread has its own list, so no lock is needed. The returned reference stays valid, but
    // its elements are replaced by the next rebuild on the same thread, so references into them
    // must not be kept.
    static thread_local std::vector<Entry> entries;
    // A rebuild reads the environment again. The second test covers a reader on a thread that has
    // not yet built a tree.
    if (rebuild || entries.empty()) entries = subcommand_entries();
    return entries;
}

}  // namespace

bool is_cli_subcommand(std::string_view name) {
    // Must hold the same names as subcommand_entries. If a name were missing here, read_cli would
    // leave the command empty, and run_cli would answer that subcommand with the general help and
    // a usage status.
    static const char* const kNames[] = {"list", "show", "grep", "corpus", "stats", "tools", "blame", "attribute",
                                         "commands", "permissions", "mcp", "slice", "scratchpad", "digest",
                                         "watch", "corrections"};
    for (const char* n : kNames)
        if (name == n) return true;
    return false;
}

args::Command build_cli_command() {
    args::Command root;
    root.name = "tc-transcript";
    root.groups.push_back(args::Group{"Cli", {}, true, false});
    // Asks for a rebuild, then copies each command, so the caller may change its tree freely while
    // the entries stay in place for reading the matches.
    for (auto& e : entries_of_this_run(true)) root.subcommands.push_back(e.cmd);
    root.about = "Investigate Torvane Code transcripts: list, show, grep, and stats.";
    return root;
}

core::support::Result<CliCommand, ReadError> read_cli_command(const args::Matches& matches) {
    if (!matches.subcommand)
        return ReadError{ReadError::Kind::missing_subcommand, "a subcommand is required but one was not provided"};
    const std::string& name = matches.subcommand_name;
    // Reuses the entries built last on this thread, normally those behind the tree that was just
    // parsed. The search is linear and compares whole names.
    for (const auto& e : entries_of_this_run(false))
        if (e.cmd.name == name) return e.read(e.table.get(), *matches.subcommand);
    // read_cli checks the name against is_cli_subcommand first, so this answer serves direct
    // callers and a name listed there that has no entry.
    return ReadError{ReadError::Kind::invalid_subcommand, "the subcommand '" + name + "' wasn't recognized"};
}

core::support::Result<Cli, ReadError> read_cli(const args::Matches& matches) {
    Cli cli;
    // An absent or unlisted subcommand is not an error at this level: the Cli comes back with an
    // empty `command`, and the caller decides what to print. Only a failure to fill the record is
    // passed on as an error.
    if (matches.subcommand && is_cli_subcommand(matches.subcommand_name)) {
        auto command = read_cli_command(matches);
        if (!command) return std::move(command).error();
        cli.command = std::move(command).value();
    }
    return cli;
}

core::support::Result<CorrectionsCommand, ReadError> read_corrections_command(const args::Matches& matches) {
    if (!matches.subcommand)
        return ReadError{ReadError::Kind::missing_subcommand, "a subcommand is required but one was not provided"};
    const std::string& name = matches.subcommand_name;
    // These are the nested subcommand's matches: the caller passes the matches of `corrections`,
    // whose own subcommand is the one named here.
    const Matches& m = *matches.subcommand;
    // The table is built again just for this read, which uses only its fields and not its command.
    // The names tested here must match those given in the three table functions.
    if (name == "add") return add_table().read<CorrectionsCommand>(m);
    if (name == "query") return query_table().read<CorrectionsCommand>(m);
    if (name == "sql") return sql_table().read<CorrectionsCommand>(m);
    return ReadError{ReadError::Kind::invalid_subcommand, "the subcommand '" + name + "' wasn't recognized"};
}

}  // namespace rz::cli
