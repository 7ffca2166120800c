// A JSON Schema (draft 2020-12) validator for the keywords the system's own schemas use:
// boolean schemas, local "$ref" (JSON pointers into the same document, "$defs" among
// them), "allOf", "anyOf", "oneOf", "if"/"then"/"else", "type", "const", "enum",
// "minimum", "maximum", "minLength", "maxLength" (in code points), "pattern" (ECMA-262,
// run through the bounded regex engine), "required", "properties",
// "additionalProperties", "prefixItems", "items", "minItems" and "maxItems".
//
// Annotation keywords ("title", "description", "default", "format", "discriminator", the
// content keywords ...) and unknown keywords take no part. A known assertion or applicator
// keyword outside that set refuses to compile rather than being silently ignored.
//
// A validator answers only whether an instance is valid; it keeps no error detail.
// Evaluation is bounded: a nesting depth of schema-within-schema steps and a step budget
// stop recursive or exponential schemas, and such an instance counts as invalid.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/support/regex.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::jsonschema {

struct CompileError {
    enum class Kind : std::uint8_t {
        unsupported_keyword,  // `detail` names the keyword
        remote_reference,     // a "$ref" that is not a fragment of this document
        malformed,            // a keyword whose value is not of its form
        unresolved_reference,
        bad_pattern,          // a "pattern" the engine cannot compile
    };
    Kind kind = Kind::malformed;
    std::string detail;
    bool operator==(const CompileError&) const = default;
};

struct ValidateLimits {
    // Deepest nesting of subschema evaluations ("$ref" included).
    std::uint32_t max_depth = 512;
    // Subschema evaluations per validation; a legitimate 16 MiB argument needs far fewer.
    std::uint64_t max_steps = std::uint64_t{1} << 27;
    // Bounds of each "pattern" match; hitting one makes the string invalid.
    support::RegexLimits pattern_limits{};
};

class Validator {
public:
    // Compiles a whole document: its root is the schema, every "$ref" resolves in it.
    static support::Result<Validator, CompileError> compile(const value::Value& document,
                                                           const ValidateLimits& limits = {});

    // Whether `instance` is valid. Objects are read with the first member of a repeated
    // key; running out of depth or steps, or a pattern match over its limits, is invalid.
    bool accepts(const value::Value& instance) const;

    struct Program;

private:
    explicit Validator(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
    std::shared_ptr<const Program> program_;
};

// An ECMA-262 pattern in the syntax of the core regex engine, with ECMA-262's meaning of
// ".", "$", "\d", "\w", "\s", "\b" and their negations, "\uXXXX" and "\u{...}" escapes, and
// "[]" / "[^]"; none for a construct that has no faithful translation.
std::optional<std::string> translate_ecma_pattern(std::string_view pattern);

}  // namespace rz::core::jsonschema
