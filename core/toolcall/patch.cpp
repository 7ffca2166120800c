// Patch envelope reader: a small state machine over the lines of the envelope that
// abandons the whole envelope at the first departure from the format.
#include "core/toolcall/patch.hpp"

#include "core/support/unicode.hpp"


#include <cstdint>

namespace rz::core::toolcall {

namespace {

// Splits at line feeds, dropping a carriage return just before one; text after the last
// line feed is a line only when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text`, so they live only as long as it does. "a\r\nb" gives "a" and
    // "b"; an empty text gives no lines at all.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = lf;
        // The test against `start` keeps the look-back inside this line when the line is empty.
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

std::string join_lines(const std::vector<std::string_view>& lines) {
    // One separator fewer than there are lines: "ab" and "c" need 1 + 3 = 4 characters for
    // "ab\nc". The joined text never ends in an added line feed.
    std::size_t total = lines.empty() ? 0 : lines.size() - 1;
    for (auto l : lines) total += l.size();
    std::string out;
    out.reserve(total);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}


// The section being read, held as views into the envelope text until close_section copies them
// into strings. `chunks` gets its first, empty chunk as soon as the section opens, so
// chunks.back() is valid for every body line.
struct Section {
    std::string_view path;
    PatchKind kind;
    std::optional<std::string_view> move_path;
    std::vector<std::vector<std::string_view>> chunks;
};

void close_section(Section& s, std::vector<PatchEdit>& out) {
    PatchEdit edit;
    edit.file_path = std::string(s.path);
    edit.kind = s.kind;
    if (s.move_path) edit.move_path = std::string(*s.move_path);
    // A delete carries no hunks. For the other kinds an empty chunk gives no hunk, so the chunk
    // opened with the section vanishes when "@@" is its first body line.
    if (s.kind != PatchKind::Delete) {
        for (const auto& chunk : s.chunks) {
            auto h = s.kind == PatchKind::Update ? update_chunk_hunk(chunk) : add_file_hunk(chunk);
            if (h) edit.hunks.push_back(std::move(*h));
        }
    }
    out.push_back(std::move(edit));
}

bool any_nonempty_line(const std::vector<std::string_view>& lines, std::size_t from) {
    // A line of blanks counts as text here, since only zero length is empty.
    for (std::size_t i = from; i < lines.size(); ++i)
        if (!lines[i].empty()) return true;
    return false;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    return support::trim(text, support::SpaceSet::unicode);
}

std::optional<std::string_view> patch_header_path(std::string_view rest) {
    // Only the first colon divides, so a path may hold colons itself: "Update File: a:b" gives
    // "a:b".
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto path = trim_unicode_whitespace(rest.substr(colon + 1));
    if (path.empty()) return std::nullopt;
    return path;
}

// Builds the before and after texts side by side: " a", "-b", "+c" give old "a\nb" and new "a\nc".
// An empty chunk gives no hunk.
std::optional<Hunk> update_chunk_hunk(const std::vector<std::string_view>& chunk) {
    if (chunk.empty()) return std::nullopt;
    std::vector<std::string_view> old_lines, new_lines;
    old_lines.reserve(chunk.size());
    new_lines.reserve(chunk.size());
    for (auto line : chunk) {
        char first = line.empty() ? '\0' : line.front();
        if (first == ' ') {
            old_lines.push_back(line.substr(1));
            new_lines.push_back(line.substr(1));
        } else if (first == '+') {
            new_lines.push_back(line.substr(1));
        } else if (first == '-') {
            old_lines.push_back(line.substr(1));
        } else {
            // A line with no marker, the empty line included, is context and goes whole into both
            // texts.
            old_lines.push_back(line);
            new_lines.push_back(line);
        }
    }
    return Hunk{join_lines(old_lines), join_lines(new_lines)};
}

std::optional<Hunk> add_file_hunk(const std::vector<std::string_view>& chunk) {
    if (chunk.empty()) return std::nullopt;
    std::vector<std::string_view> lines;
    lines.reserve(chunk.size());
    // Only one "+" is taken off, so "++x" adds "+x"; a line without the marker is kept as it is.
    for (auto line : chunk) lines.push_back(!line.empty() && line.front() == '+' ? line.substr(1) : line);
    return Hunk{std::string(), join_lines(lines)};
}

std::vector<PatchEdit> read_patch_envelope(std::string_view text) {
    const auto lines = split_lines(text);
    if (lines.empty() || lines[0] != "*** Begin Patch") return {};
    std::vector<PatchEdit> result;
    std::optional<Section> current;
    // Overwrites `current`, so the section before it must already have been closed into `result`.
    auto open = [&](std::string_view path, PatchKind kind) {
        current = Section{path, kind, std::nullopt, {}};
        current->chunks.emplace_back();
    };
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.size() >= 4 && line.substr(0, 4) == "*** ") {
            std::string_view rest = line.substr(4);
            // Tested before the section is closed, because a move line belongs to the open section
            // instead of starting a new one. It is valid only in an update, and a later move line
            // replaces an earlier one.
            if (rest.starts_with("Move to:")) {
                auto path = trim_unicode_whitespace(rest.substr(8));
                if (!current || current->kind != PatchKind::Update || path.empty()) return {};
                current->move_path = path;
                continue;
            }
            // Any other "*** " line ends the open section, even one that turns out to be invalid;
            // that does no harm, as the failing returns drop `result` whole.
            if (current) {
                close_section(*current, result);
                current.reset();
            }
            if (rest == "End Patch") {
                // Empty lines may follow the end marker, anything else spoils the envelope.
                if (any_nonempty_line(lines, i + 1)) return {};
                return result;
            }
            if (rest.size() >= 12 && rest.starts_with("Update File:")) {
                auto path = patch_header_path(rest);
                if (!path) return {};
                open(*path, PatchKind::Update);
            } else if (rest.starts_with("Add File:")) {
                auto path = trim_unicode_whitespace(rest.substr(9));
                if (path.empty()) return {};
                open(path, PatchKind::Add);
            } else if (rest.size() >= 12 && rest.starts_with("Delete File:")) {
                auto path = patch_header_path(rest);
                if (!path) return {};
                open(*path, PatchKind::Delete);
            } else {
                return {};
            }
            continue;
        }
        // Body lines need an open add or update section. Even an empty line before the first
        // header or after a delete header rejects the envelope.
        if (!current || current->kind == PatchKind::Delete) return {};
        // Only updates split at "@@", and the rest of that line is dropped. In an added file such
        // a line is content.
        if (current->kind == PatchKind::Update && line.size() >= 2 && line.starts_with("@@")) {
            current->chunks.emplace_back();
            continue;
        }
        current->chunks.back().push_back(line);
    }
    // The lines ran out before "*** End Patch", so the sections gathered so far are dropped.
    return {};
}

}  // namespace rz::core::toolcall
