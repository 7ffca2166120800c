// Extending a cached Codex lowering by the lines appended since: the new lines alone where
// the kept state still reads them the same, else the whole kept prefix lowered again.
#include "core/codex/append.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>

#include "core/support/accounting.hpp"

namespace rz::core::codex {

namespace {

using status::Error;
using status::ErrorKind;

Error entry_limit(const char* message) { return {message, ErrorKind::entry_limit}; }

// Empty for an item that is not a turn context, or whose payload holds no string "model". The
// result views text owned by the item, so callers copy it into a std::string to keep it.
std::optional<std::string_view> turn_model(const codex::RolloutItem& item) {
    const auto* t = std::get_if<codex::TurnContext>(&item.body);
    if (t == nullptr) return std::nullopt;
    const value::Value* m = t->payload.find("model");
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->as_string();
}

std::optional<std::string_view> turn_cwd(const codex::RolloutItem& item) {
    const auto* t = std::get_if<codex::TurnContext>(&item.body);
    if (t == nullptr) return std::nullopt;
    const value::Value* c = t->payload.find("cwd");
    if (c == nullptr || !c->is_string()) return std::nullopt;
    return c->as_string();
}

// The texts of the user-message and agent-message event lines, as lowering compares them.
void add_event_texts(std::span<const codex::RolloutItem> items, codex::MessageTexts& out) {
    for (const codex::RolloutItem& item : items) {
        const auto* e = std::get_if<codex::EventMsg>(&item.body);
        if (e == nullptr) continue;
        // A missing message is stored as the empty string, so it can match a response text that is
        // empty too.
        if (const auto* u = std::get_if<codex::event::UserMessage>(&e->body)) out.user.insert(u->message.value_or(""));
        if (const auto* a = std::get_if<codex::event::AgentMessage>(&e->body))
            out.assistant.insert(a->message.value_or(""));
    }
}

void add_texts(codex::MessageTexts& into, const codex::MessageTexts& more) {
    into.user.insert(more.user.begin(), more.user.end());
    into.assistant.insert(more.assistant.begin(), more.assistant.end());
}

// Walks the first set and looks up in the second; passing the new texts first ties the cost to the
// size of the append.
bool intersects(const codex::TextSet& a, const codex::TextSet& b) {
    for (const std::string& text : a)
        if (b.find(text) != b.end()) return true;
    return false;
}

bool triggers_next_turn(const codex::RolloutItem& item) {
    const auto* ia = std::get_if<codex::InterAgentMetadata>(&item.body);
    return ia != nullptr && ia->trigger_turn == true;
}

std::uint64_t newlines_in(std::string_view bytes) {
    return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// Items are read in file order, so the last turn context with a model or cwd wins, also over the
// rollout's own cwd. The line count and both flags keep their defaults until finish_state sets
// them.
CodexLoweringState whole_state(const codex::Rollout& rollout) {
    CodexLoweringState state;
    state.session_head_id = rollout.id;
    state.cwd = rollout.cwd;
    for (const codex::RolloutItem& item : rollout.items) {
        if (auto m = turn_model(item)) state.model = std::string(*m);
        if (auto c = turn_cwd(item)) state.cwd = std::string(*c);
    }
    state.response_texts = codex::collect_message_texts(rollout.items);
    add_event_texts(rollout.items, state.event_texts);
    state.item_count = rollout.items.size();
    return state;
}

// What both lowering paths hand back; `state` is incomplete until finish_state has run on it.
struct Lowered {
    std::vector<codex::RolloutItem> items;
    std::vector<model::TranscriptEvent> events;
    CodexLoweringState state;
};

// The new items alone, continuing `kept`; none when something in them would change how
// the lines already lowered read, so that the whole file must be lowered again.
std::optional<status::Result<Lowered>> lower_incrementally(const CodexLoweringState& kept,
                                                                          std::string_view pending,
                                                                          std::uint64_t bound,
                                                                          CodexAppendCounters& counters) {
    codex::Rollout parsed = codex::parse_rollout(pending);
    // Parsing numbers the lines from the start of `pending`, counting from 0. With 10 newlines
    // kept, the first new line moves from 0 to 10, its place in the whole file.
    for (codex::RolloutItem& item : parsed.items) item.line += kept.base_line;
    const codex::MessageTexts new_response = codex::collect_message_texts(parsed.items);
    for (const codex::RolloutItem& item : parsed.items) {
        // Earlier lines were lowered with an empty session id, so a first id arriving now forces a
        // relower.
        if (const auto* head = std::get_if<codex::SessionMeta>(&item.body))
            if (head->id && !head->id->empty() && !kept.session_head_id) return std::nullopt;
        if (turn_model(item) && !kept.model) return std::nullopt;
    }
    // Event lines are lowered against the response texts. If "hi" was lowered as a user event and
    // a response "hi" arrives now, that event could read differently. The opposite case needs no
    // relower, because new events are lowered below against kept and new response texts together.
    if (intersects(new_response.user, kept.event_texts.user) ||
        intersects(new_response.assistant, kept.event_texts.assistant))
        return std::nullopt;
    // An error here is final: the caller falls back to the whole buffer on an empty optional, not
    // on a failed result.
    if (parsed.items.size() > bound)
        return status::Result<Lowered>(entry_limit("lowered provider entries exceed work bound"));
    counters.bytes_decoded = support::saturating_add(counters.bytes_decoded, pending.size());

    Lowered out;
    out.state = kept;
    // Merged before the loop, since `ctx.texts` points at this set and a new event may match a
    // response that comes later in the same append.
    add_texts(out.state.response_texts, new_response);
    add_event_texts(parsed.items, out.state.event_texts);
    std::vector<codex::ModelAt> models;
    // The kept model sits at position 0 and stands for all lines lowered before. New positions are
    // shifted to count from the start of the file, as `ctx.index` does: with 40 items kept, a
    // model at new position 2 lands at 42.
    if (kept.model) models.push_back({0, *kept.model});
    for (codex::ModelAt m : codex::collect_models(parsed.items)) {
        m.position += kept.item_count;
        models.push_back(std::move(m));
    }
    // The line before the first new one, as far as lowering looks at it.
    codex::RolloutItem placeholder;
    // The real previous item is no longer at hand, only its mark, so this one takes its place. The
    // test keeps the unsigned subtraction from wrapping at 0.
    placeholder.line = kept.base_line > 0 ? kept.base_line - 1 : 0;
    placeholder.body = codex::InterAgentMetadata{true};
    codex::LoweringContext ctx;
    ctx.session_id = kept.session_head_id ? std::string_view(*kept.session_head_id) : std::string_view();
    ctx.models = models;
    ctx.texts = &out.state.response_texts;
    std::optional<std::string> cwd = kept.cwd;
    for (std::size_t i = 0; i < parsed.items.size(); ++i) {
        const codex::RolloutItem& item = parsed.items[i];
        // Updated before the item is lowered, so a turn context is lowered under its own cwd.
        // `ctx.cwd` views this string and is set again on each pass, because the assignment may
        // move its storage.
        if (auto c = turn_cwd(item)) cwd = std::string(*c);
        ctx.cwd = cwd ? std::optional<std::string_view>(*cwd) : std::nullopt;
        ctx.index = kept.item_count + i;
        ctx.previous = i > 0 ? &parsed.items[i - 1] : (kept.last_line_mark ? &placeholder : nullptr);
        out.events.push_back(codex::lower_rollout_item(item, ctx));
    }
    for (const codex::RolloutItem& item : parsed.items)
        if (auto m = turn_model(item)) out.state.model = std::string(*m);
    out.state.cwd = std::move(cwd);
    // Counted before the items are moved out on the next line.
    out.state.item_count += parsed.items.size();
    out.items = std::move(parsed.items);
    return status::Result<Lowered>(std::move(out));
}

status::Result<Lowered> lower_whole(std::string_view buffer, const CodexAppendInput& input,
                                                   CodexAppendCounters& counters) {
    // Measures each line without its newline, before anything is parsed. A buffer ending in a
    // newline yields one last empty piece, which ends the loop.
    std::size_t start = 0;
    while (start <= buffer.size()) {
        std::size_t end = buffer.find('\n', start);
        if (end == std::string_view::npos) end = buffer.size();
        if (end - start > input.max_entry_bytes) return entry_limit("source entry exceeds owner bound");
        if (end == buffer.size()) break;
        start = end + 1;
    }
    // An unterminated tail counts as a line: "a\nb" and "a\nb\n" both give 2. An empty buffer
    // gives 1.
    const std::uint64_t lines = newlines_in(buffer) + (buffer.empty() || buffer.back() != '\n' ? 1 : 0);
    if (lines > input.event_work_bound) return entry_limit("nonincremental provider lowering exceeds event work bound");
    counters.nonincremental_lowering_calls += 1;
    counters.nonincremental_lowering_source_bytes =
        support::saturating_add(counters.nonincremental_lowering_source_bytes, buffer.size());
    counters.bytes_decoded = support::saturating_add(counters.bytes_decoded, buffer.size());
    codex::Rollout rollout = codex::parse_rollout(buffer);
    codex::LoweredRollout lowered = codex::lower_rollout(rollout);
    if (lowered.events.size() > input.event_work_bound) return entry_limit("lowered provider entries exceed work bound");
    Lowered out;
    out.events = std::move(lowered.events);
    // Must run before the items are moved out of the rollout.
    out.state = whole_state(rollout);
    out.items = std::move(rollout.items);
    return out;
}

// Where the next append starts: the lines lowered so far, whether they ended with a newline,
// and the mark of the last complete line.
void finish_state(CodexLoweringState& state, std::span<const codex::RolloutItem> items, std::string_view buffer,
                  std::string_view lowered_bytes) {
    // Counted over the whole buffer, also when only `pending` was lowered, so it replaces the old
    // count instead of adding to it.
    state.base_line = newlines_in(buffer);
    // A line without its newline may still grow after being lowered as an item, so the next append
    // has to lower everything again. Empty lowered bytes give false as well.
    state.incremental = !lowered_bytes.empty() && lowered_bytes.back() == '\n';
    state.last_line_mark = !items.empty() && triggers_next_turn(items.back()) && state.base_line > 0 &&
                           items.back().line == state.base_line - 1;
}

}  // namespace

status::Result<CodexAppend> lower_codex_append(const CodexAppendInput& input,
                                                              CodexAppendCounters& counters) {
    // Without all three, `pending` is taken as the whole file and must match the observed length
    // by itself.
    const bool reusable = input.raw_prefix && input.state && input.prefix_reusable;
    std::string buffer;
    if (reusable) {
        buffer.reserve(input.raw_prefix->size() + input.pending.size());
        buffer.append(*input.raw_prefix);
    }
    buffer.append(input.pending);
    if (buffer.size() != input.observed_length)
        return Error{"codex source length changed during lowering", ErrorKind::changed};

    CodexAppend out;
    std::optional<status::Result<Lowered>> incremental;
    // Stays empty when the kept state cannot be continued; lower_whole then runs on the joined
    // buffer.
    if (reusable && input.state->incremental)
        incremental = lower_incrementally(*input.state, input.pending, input.event_work_bound, counters);
    status::Result<Lowered> lowered =
        incremental ? std::move(*incremental) : lower_whole(buffer, input, counters);
    if (!lowered) return std::move(lowered).error();
    out.relowered = !incremental.has_value();
    const std::string_view lowered_bytes = out.relowered ? std::string_view(buffer) : input.pending;
    Lowered& l = *lowered;

    counters.events_parsed = support::saturating_add(counters.events_parsed, l.events.size());
    for (const model::TranscriptEvent& event : l.events) {
        if (const model::EntryMeta* meta = model::meta_of(event)) {
            out.session_id = meta->session_id;
            break;
        }
    }
    out.paired = codex::pair_lowered_events(l.items, l.events);

    // For "ab\ncd" the newline is at 2, so the complete length is 3 and the remaining two bytes
    // are a partial line. Without a newline the length is 0.
    const std::size_t last_newline = buffer.rfind('\n');
    out.complete_length = last_newline == std::string::npos ? 0 : last_newline + 1;
    out.partial_line = out.complete_length < buffer.size();
    // The fingerprint covers the end of the complete lines and leaves out a partial one. A
    // complete length of 100 starts it at 36, one of 30 at 0 with just 30 bytes.
    const std::uint64_t from =
        out.complete_length > kTailFingerprintBytes ? out.complete_length - kTailFingerprintBytes : 0;
    out.tail_fingerprint = buffer.substr(from, out.complete_length - from);

    // Needs the items and the buffer intact; both are moved away below, and after a relower
    // `lowered_bytes` views the buffer.
    finish_state(l.state, l.items, buffer, lowered_bytes);
    // Prefix and state are kept or dropped together, since a later append can reuse neither alone.
    if (buffer.size() <= kKeptCodexPrefixBytes) {
        out.state = std::make_shared<const CodexLoweringState>(std::move(l.state));
        out.raw_prefix = std::make_shared<const std::string>(std::move(buffer));
    }
    out.items = std::move(l.items);
    out.events = std::move(l.events);
    return out;
}

}  // namespace rz::core::codex
