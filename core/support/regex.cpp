// PCRE2 behind the Regex wrapper. Each thread keeps its own match data and match context
// (and a JIT stack once one of its matches needed it), so a match call allocates nothing
// once the thread has matched before and compiled programs stay read-only and shareable.
#include "core/support/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "core/support/utf8.hpp"

namespace rz::core::support {

struct Regex::Code {
    pcre2_code* code = nullptr;
    std::string pattern;
    std::uint32_t captures = 0;
    RegexLimits limits;

    Code() = default;
    Code(const Code&) = delete;
    Code& operator=(const Code&) = delete;
    ~Code() {
        pcre2_code_free(code);
    }
};

namespace {

std::string engine_message(int code) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(code, buf, sizeof buf);
    if (n < 0) return "unknown regular expression error";
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// A JIT stack maps its whole size at once. Most matches fit the 32 KiB the engine takes
// from the machine stack without one, so a thread maps its own only when a match ran out
// of that: every thread that matched once kept 16 MiB of address space otherwise, and
// under an address-space limit a program could start far fewer threads.
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 16 * 1024 * 1024;
// Start positions tried per engine call. The engine's own limits restart at every start
// position, so a search is cut into windows and the time limit is checked between them.
constexpr std::size_t kSearchWindow = 1024;

// Per-thread matching state, created on the thread's first match and kept until it ends.
struct Scratch {
    pcre2_match_data* data = nullptr;
    std::uint32_t pairs = 0;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;

    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        pcre2_match_data_free(data);
        pcre2_match_context_free(context);
        pcre2_jit_stack_free(jit_stack);
    }

    pcre2_match_data* match_data(std::uint32_t need) {
        if (pairs < need) {
            pcre2_match_data_free(data);
            pairs = std::max<std::uint32_t>(need, 16);
            data = pcre2_match_data_create(pairs, nullptr);
            if (data == nullptr) throw std::bad_alloc();
        }
        return data;
    }

    pcre2_match_context* match_context(const RegexLimits& limits) {
        if (context == nullptr) {
            context = pcre2_match_context_create(nullptr);
            if (context == nullptr) throw std::bad_alloc();
        }
        pcre2_set_match_limit(context, limits.match_limit);
        pcre2_set_depth_limit(context, limits.depth_limit);
        pcre2_set_heap_limit(context, limits.heap_limit_kib);
        return context;
    }

    // After a match ran out of JIT stack: true when the thread's own stack is now in
    // place and the match is worth running again, false when it was already.
    bool grow_jit_stack() {
        if (jit_stack != nullptr || context == nullptr) return false;
        jit_stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
        if (jit_stack == nullptr) return false;
        pcre2_jit_stack_assign(context, nullptr, jit_stack);
        return true;
    }
};

thread_local Scratch t_scratch;

Error match_error(int rc) {
    switch (rc) {
        case PCRE2_ERROR_MATCHLIMIT:
        case PCRE2_ERROR_DEPTHLIMIT:
        case PCRE2_ERROR_HEAPLIMIT:
        case PCRE2_ERROR_JIT_STACKLIMIT:
        case PCRE2_ERROR_NOMEMORY:
            return Error::value(std::string(kRegexMatchLimitMessage));
        default:
            return Error::value(engine_message(rc));
    }
}

pcre2_compile_context* new_compile_context(std::uint32_t nest_limit) {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    if (cc == nullptr) throw std::bad_alloc();
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    pcre2_set_parens_nest_limit(cc, nest_limit);
    return cc;
}

PCRE2_SPTR subject(std::string_view text) {
    // PCRE2 refuses a null subject even when it is empty.
    return reinterpret_cast<PCRE2_SPTR>(text.data() != nullptr ? text.data() : "");
}

}  // namespace

Result<Regex, RegexCompileError> Regex::compile(std::string_view pattern, const RegexOptions& options) {
    // "$" only at the very end and "(?m)^" also after a final "\n": the conventions of
    // the patterns this system is given.
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_CIRCUMFLEX |
                          PCRE2_NEVER_BACKSLASH_C | PCRE2_USE_OFFSET_LIMIT;
    if (options.ignore_case) flags |= PCRE2_CASELESS;
    if (options.multi_line) flags |= PCRE2_MULTILINE;
    if (options.dot_matches_new_line) flags |= PCRE2_DOTALL;
    if (options.extended) flags |= PCRE2_EXTENDED;

    int error = 0;
    PCRE2_SIZE offset = 0;
    const auto* text = reinterpret_cast<PCRE2_SPTR>(pattern.data() != nullptr ? pattern.data() : "");
    pcre2_compile_context* cc = new_compile_context(options.nest_limit);
    pcre2_code* code = pcre2_compile(text, pattern.size(), flags, &error, &offset, cc);
    pcre2_compile_context_free(cc);
    if (code == nullptr) {
        if (error == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
        std::string message = engine_message(error);
        message += " at offset ";
        message += std::to_string(offset);
        // A program over the engine's ceiling (about 64 KiB of code) is a size fault of a
        // pattern that parsed, as one over the caller's own limit is.
        const auto kind = error == PCRE2_ERROR_PATTERN_TOO_LARGE ? RegexCompileError::Kind::size_limit
                                                                 : RegexCompileError::Kind::syntax;
        return RegexCompileError{kind, std::move(message)};
    }

    auto owned = std::make_shared<Code>();
    owned->code = code;
    if (options.compiled_size_limit != 0) {
        std::size_t size = 0;
        pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size);
        if (size > options.compiled_size_limit)
            return RegexCompileError{RegexCompileError::Kind::size_limit, std::string(kRegexSizeLimitMessage)};
    }
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &owned->captures);
    // JIT is an acceleration only: a pattern it cannot take runs in the interpreter.
    (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    owned->pattern.assign(pattern);
    owned->limits = options.limits;
    return Regex(std::move(owned));
}

const std::string& Regex::pattern() const { return code_->pattern; }

std::uint32_t Regex::capture_count() const { return code_->captures; }

Result<bool> Regex::run(std::string_view text, std::size_t start, std::uint32_t flags, RegexCaptures* out,
                        RegexMatch* whole) const {
    const Code& c = *code_;
    Scratch& s = t_scratch;
    pcre2_match_data* md = s.match_data(c.captures + 1);
    pcre2_match_context* mc = s.match_context(c.limits);
    using Clock = std::chrono::steady_clock;
    const bool timed = c.limits.time_limit_ms != 0;
    const Clock::time_point deadline =
        timed ? Clock::now() + std::chrono::milliseconds(c.limits.time_limit_ms) : Clock::time_point::max();
    std::size_t pos = start;
    int rc;
    for (;;) {
        const bool last = text.size() - pos <= kSearchWindow;
        pcre2_set_offset_limit(mc, last ? PCRE2_UNSET : pos + kSearchWindow);
        rc = pcre2_match(c.code, subject(text), text.size(), pos, flags, md, mc);
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT && s.grow_jit_stack()) {
            rc = pcre2_match(c.code, subject(text), text.size(), pos, flags, md, mc);
        }
        if (rc != PCRE2_ERROR_NOMATCH || last) break;
        // No match starts in this window: go on at the next character boundary after it.
        pos = utf8_boundary_at_or_after(text, pos + kSearchWindow + 1);
        flags |= PCRE2_NO_UTF_CHECK;
        if (timed && Clock::now() > deadline) return Error::value(std::string(kRegexMatchLimitMessage));
    }
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) return match_error(rc);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    if (whole != nullptr) *whole = RegexMatch{ov[0], ov[1]};
    if (out != nullptr) out->offsets_.assign(ov, ov + 2 * (std::size_t{c.captures} + 1));
    return true;
}

Result<bool> Regex::is_match(std::string_view text) const { return run(text, 0, 0, nullptr, nullptr); }

Result<std::optional<RegexMatch>> Regex::find(std::string_view text, std::size_t start) const {
    if (start > text.size()) return std::optional<RegexMatch>{};
    RegexMatch m;
    auto found = run(text, start, 0, nullptr, &m);
    if (!found.ok()) return std::move(found).error();
    if (!found.value()) return std::optional<RegexMatch>{};
    return std::optional<RegexMatch>{m};
}

Result<bool> Regex::captures(std::string_view text, std::size_t start, RegexCaptures& out) const {
    if (start > text.size()) return false;
    return run(text, start, 0, &out, nullptr);
}

std::optional<RegexMatch> RegexCaptures::group(std::size_t i) const {
    if (i >= size() || offsets_[2 * i] == PCRE2_UNSET) return std::nullopt;
    return RegexMatch{offsets_[2 * i], offsets_[2 * i + 1]};
}

Result<bool> RegexMatches::next(RegexCaptures& out) {
    while (!done_ && pos_ <= text_.size()) {
        // The first call checks the whole text's UTF-8; later ones start at boundaries of it.
        RegexMatch m;
        auto found = regex_->run(text_, pos_, checked_ ? PCRE2_NO_UTF_CHECK : 0, &out, &m);
        if (!found.ok()) {
            done_ = true;
            return std::move(found).error();
        }
        checked_ = true;
        if (!found.value()) break;
        if (m.empty() && m.start == last_end_) {
            if (m.start >= text_.size()) break;
            pos_ = m.start + utf8_char_length_at(text_, m.start);
            continue;
        }
        last_end_ = m.end;
        pos_ = m.end;
        return true;
    }
    done_ = true;
    return false;
}

void append_regex_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '\\':
            case '.':
            case '+':
            case '*':
            case '?':
            case '(':
            case ')':
            case '|':
            case '[':
            case ']':
            case '{':
            case '}':
            case '^':
            case '$':
            case '#':
            case '&':
            case '-':
            case '~':
                out.push_back('\\');
                break;
            default:
                break;
        }
        out.push_back(c);
    }
}

std::string regex_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_regex_escaped(out, text);
    return out;
}

}  // namespace rz::core::support
