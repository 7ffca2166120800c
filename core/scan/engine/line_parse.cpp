// A line's bytes parsed to its event and facts: tokenised once, walked when no pattern can
// match it, else built.
#include "core/scan/engine/line_parse.hpp"

#include <utility>

#include "core/parse/driver.hpp"
#include "core/support/json_string.hpp"
#include "core/value/node.hpp"
#include "core/value/simdjson_bridge.hpp"
#include "core/value/value.hpp"

namespace rz::core::scan {

namespace {

// Works out an event's facts while its line's JSON is at hand.
class FactsVisitor final : public parse::LineJsonVisitor {
public:
    FactsVisitor(const EventFactsFn& facts, std::string_view line, std::vector<model::TranscriptEvent>& events,
                 LineParse& out)
        : facts_(facts), line_(line), events_(events), out_(out) {}
    void dom(value::DomNode node) override { out_.facts = facts_(events_.back(), line_, LineJson{&node, nullptr}); }
    void tree(value::TreeNode node) override { out_.facts = facts_(events_.back(), line_, LineJson{nullptr, &node}); }

private:
    const EventFactsFn& facts_;
    std::string_view line_;
    std::vector<model::TranscriptEvent>& events_;
    LineParse& out_;
};

// A line error as the scan reports it: its kind and its text, quoted.
std::string debug_form(const support::Error& error) {
    std::string text = error.kind == support::ErrorKind::key ? "Key(\"" : "Value(\"";
    support::append_debug_escaped(error.message, text);
    text += "\")";
    return text;
}

}  // namespace

LineParse parse_line_bytes(std::string_view line, std::size_t readable_after, const EventFactsFn* facts) {
    LineParse out;
    if (facts != nullptr && facts->walk) {
        // The line is tokenised once: walked when no pattern can match it, else built from
        // the same tokens.
        simdjson::dom::element root;
        switch (value::tokenise_line(line, readable_after, root)) {
            case value::LineTokens::skip: return out;
            case value::LineTokens::need_tree: break;
            case value::LineTokens::dom: {
                const value::DomNode node(root);
                if (auto walked = facts->walk(node, line)) return std::move(*walked);
                value::RawValueTally tally;
                auto read = parse::read_entry_value(node, tally);
                if (!read.ok()) {
                    out.error = debug_form(read.error());
                } else if (*read) {
                    out.facts = (*facts)(**read, line, LineJson{&node, nullptr});
                    out.event = std::make_unique<model::TranscriptEvent>(std::move(**read));
                }
                return out;
            }
        }
    }
    std::vector<model::TranscriptEvent> events;
    support::Error error;
    std::optional<FactsVisitor> visit;
    if (facts != nullptr) visit.emplace(*facts, line, events, out);
    if (parse::parse_entry_line(line, events, error, readable_after, visit ? &*visit : nullptr) ==
        parse::LineOutcome::stop) {
        out.error = debug_form(error);
    } else if (!events.empty()) {
        out.event = std::make_unique<model::TranscriptEvent>(std::move(events.back()));
    }
    return out;
}

}  // namespace rz::core::scan
