// The search areas (all of them when none is named) and the patterns with their match cap
// (20 unless given, none for a corpus run), compiled into one pattern set.
#include "cli/commands/grep_patterns.hpp"

#include "core/scan/engine/limit_request.hpp"

namespace rz::cli {

// Turns the parsed arguments into the query the scan runs. The area words become three flags,
// PATTERN and the --pattern values become one numbered list, and both go with the remaining
// options into a single compile call, which also takes the caller's budget and cancellation token.
// Repeated area words change nothing, and a word other than the three sets no flag.
core::render::HaystackParts where_area_flags(const std::vector<std::string>& values) {
    if (values.empty()) return {true, true, true};
    core::render::HaystackParts p;
    for (const auto& v : values) {
        p.text = p.text || v == "text";
        p.thinking = p.thinking || v == "thinking";
        p.tools = p.tools || v == "tools";
    }
    return p;
}

core::scan::Result<core::scan::GrepQuery> build_grep_patterns(const Grep& args, core::scan::ScanBudget& budget,
                                                                      const core::scan::CancellationToken& cancel) {
    // A given --max-matches overrides both defaults: 5 caps a corpus run as well, while 0 clears
    // the flag, so that zero never becomes a pattern's cap.
    bool capped = !args.corpus.has_value();
    std::uint64_t cap = core::scan::kDefaultMaxMatches;
    if (args.max_matches) {
        capped = *args.max_matches != 0;
        cap = *args.max_matches;
    }
    std::vector<core::scan::GrepPattern> list;
    const auto add = [&](const std::string& text) {
        core::scan::GrepPattern p;
        // The size before the push, so ids match list positions: PATTERN and two --pattern values
        // get 0, 1 and 2.
        p.id = list.size();
        p.text = text;
        if (capped) p.max = cap;
        list.push_back(std::move(p));
    };
    add(args.pattern);
    for (const auto& p : args.patterns) add(p);
    core::scan::GrepOptions options;
    options.kinds = args.kinds;
    options.tool = args.tool;
    options.context = args.context;
    options.errors = args.errors;
    options.where = where_area_flags(args.wheres);
    options.with_result = args.with_result;
    options.ignore_case = args.ignore_case;
    return core::scan::compile_grep_patterns(std::move(list), std::move(options), budget, cancel);
}

}  // namespace rz::cli
