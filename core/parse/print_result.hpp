// The print-mode result reader: the one JSON array that a non-interactive run prints (an
// init element, the conversational messages, the result element with cost and usage)
// becomes one PrintResult record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/entry.hpp"
#include "core/support/result.hpp"
#include "core/value/helpers.hpp"

namespace rz::core::parse {

struct ModelUsage {
    std::string model;  // the member name of `modelUsage`
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_read_input_tokens = 0;
    std::int64_t cache_creation_input_tokens = 0;
    std::int64_t web_search_requests = 0;
    double cost_usd = 0;
    std::int64_t context_window = 0;
    std::int64_t max_output_tokens = 0;
    bool operator==(const ModelUsage&) const = default;
};

struct McpServer {
    std::string name;
    std::string status;
    bool operator==(const McpServer&) const = default;
};

struct Plugin {
    std::string name;
    std::string path;
    std::string source;
    bool operator==(const Plugin&) const = default;
};

struct InitInfo {
    std::vector<McpServer> mcp_servers;
    std::vector<Plugin> plugins;
    std::vector<std::string> tools;
    std::vector<std::string> skills;
    bool operator==(const InitInfo&) const = default;
};

enum class PrintRole : std::uint8_t { user, assistant };

// A conversational message: no envelope, only what the print-mode element carries.
struct PrintMessage {
    PrintRole role = PrintRole::user;
    std::optional<std::string> model;  // assistant messages only
    // User content as read from a transcript; an assistant message always holds the
    // block list alternative.
    model::UserContent content;
    std::optional<std::string> uuid;
    std::string session_id;
    std::optional<std::string> id;
    std::optional<model::Usage> usage;
    bool operator==(const PrintMessage&) const = default;
};

struct PrintResult {
    double total_cost_usd = 0;
    std::vector<ModelUsage> model_usage;  // document order, repeated names kept
    model::Usage usage;
    std::optional<value::Value> structured_output;
    std::int64_t num_turns = 0;
    bool is_error = false;
    std::optional<std::string> result;
    std::string session_id;
    std::optional<std::string> fast_mode_state;
    std::optional<std::string> stop_reason;
    std::vector<value::Value> permission_denials;
    std::optional<InitInfo> init;
    std::vector<PrintMessage> messages;
    bool operator==(const PrintResult&) const = default;
};

support::Result<PrintResult> read_print_result(const value::Value& document);

// The init element's four lists.
support::Result<InitInfo> read_init_lists(const value::Value& init);
// One `user` or `assistant` element (its `type` already known to be one of them).
support::Result<PrintMessage> read_conversational_element(const value::Value& element, PrintRole role);

// Any JSON number as a double; missing naming the key otherwise.
support::Result<double> required_f64_member(const value::Value& object, std::string_view key);
// `is_error` as JSON true or false; missing "is_error" otherwise.
support::Result<bool> read_is_error(const value::Value& object);
// A copy with repeated object keys collapsed (first position, last value).
value::Value to_collapsed_value(const value::Value& v);

}  // namespace rz::core::parse
