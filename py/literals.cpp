// `embedded_literals()`: the named constants the package's Python layer reads instead of
// keeping copies: protocol texts and patterns, the mining vocabulary, the shell-command
// tables and the schema texts of the stores. Each value is the constant the native code
// itself uses, converted anew on every call so callers may change what they get.
#include "py/literals.hpp"

#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/shell/analysis.hpp"
#include "core/shell/model.hpp"
#include "core/corrections/ledger.hpp"
#include "core/feedback/store.hpp"
#include "core/mining/engine.hpp"
#include "core/agent_texts/agent_texts.hpp"
#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/results.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// One static table drives the whole result: a row pairs a dotted key with a variant, and the type
// held in the variant alone decides which Python type comes out. The handler walks the rows in
// order, converts and stores each value, and gives up with null at the first failure. A new
// constant of a known shape therefore needs just a new row. A new shape needs a variant
// alternative, a conversion branch and a change to the hand-written result type declared here,
// where both text forms count as str.
constexpr FunctionRecord kEmbeddedLiterals{"embedded_literals", {}, &written<"dict[str, str | float | int | list[str]]">, {}, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace {

namespace agent_texts = core::agent_texts;
namespace mining = core::mining;
namespace shell = core::shell;

using Words = std::span<const std::string_view>;
// A store text is defined in its module's source, so it is held by address.
using Literal = std::variant<std::string_view, const std::string_view*, double, long, Words>;

// Neither member owns its data: views, spans and pointers refer to constants that must live as
// long as the table.
struct Entry {
    // A null-terminated string, as PyDict_SetItemString requires.
    const char* key;
    Literal value;
};

// Keys must be unique, since a repeated key would silently replace the earlier value in the dict.
// The store texts are given by address because the order in which separate sources initialise
// their globals is not fixed: a copy made here could be taken too early, while an address is valid
// from the start. The cast to long selects that variant alternative explicitly.
const Entry kLiterals[] = {
    {"protocol.DENIAL_PREFIX", agent_texts::kDenialPrefix},
    {"protocol.DENIAL_KIND_USER_REJECTED", agent_texts::kDenialKindUserRejected},
    {"protocol.DENIAL_KIND_PERMISSION_RULE", agent_texts::kDenialKindPermissionRule},
    {"protocol.USER_SAID_MARKER", agent_texts::kUserSaidLeadIn},
    {"protocol.USER_SAID_TRAILER", agent_texts::kUserSaidTrailer},
    {"protocol.ANSWERED_PREFIX", agent_texts::kAnsweredPrefix},
    {"protocol.ANSWERED_TRAILER", agent_texts::kAnsweredTrailer},
    {"protocol.INTERRUPT_MARKER_PATTERN", agent_texts::kInterruptMarkerPattern},
    {"protocol.AGENT_INJECTION_PATTERN", agent_texts::kAgentInjectionPattern},
    {"protocol.TASK_NOTIFICATION_MARKER", agent_texts::kTaskNotificationMarker},
    {"protocol.TOOL_USE_ID_PREFIX", agent_texts::kToolUseIdPrefix},
    {"protocol.TOOL_USE_ID_SUFFIX", agent_texts::kToolUseIdSuffix},
    {"protocol.SENTIMENT_JUNK_PATTERN", agent_texts::kSentimentJunkPattern},
    {"mining.TRANSCRIPT_MESSAGE", mining::kKindTranscriptMessage},
    {"mining.PLAN_REVIEW", mining::kKindPlanReview},
    {"mining.INTERRUPT_REJECTION", mining::kKindInterruptRejection},
    {"mining.REVIEW_COMMENT", mining::kKindReviewComment},
    {"mining.QUESTION_ANSWER", mining::kKindQuestionAnswer},
    {"mining.DETECTOR_TRANSCRIPT_MESSAGE", mining::kDetectorTranscriptMessage},
    {"mining.DETECTOR_EXIT_PLAN_REJECTION", mining::kDetectorExitPlanRejection},
    {"mining.DETECTOR_PLAN_REENTRY", mining::kDetectorPlanReentry},
    {"mining.DETECTOR_DENIAL", mining::kDetectorDenial},
    {"mining.DETECTOR_INTERRUPT", mining::kDetectorInterrupt},
    {"mining.DETECTOR_REVIEW_COMMENT", mining::kDetectorReviewComment},
    {"mining.DETECTOR_ASK_USER_QUESTION", mining::kDetectorAskUserQuestion},
    {"mining.ANSWER_PREVIEW_SEP", mining::kAnswerPreviewSep},
    {"mining.ANSWER_NOTES_SEP", mining::kAnswerNotesSep},
    {"mining.NO_OPTION_SELECTED", mining::kNoOptionSelected},
    {"mining.NONE", mining::kLevelNone},
    {"mining.LOW", mining::kLevelLow},
    {"command.WRAPPER_COMMANDS", Words(shell::WRAPPER_COMMANDS)},
    {"command.MULTI_LEVEL_TOOLS", Words(shell::MULTI_LEVEL_TOOLS)},
    {"command.COMPOUND_OPS", Words(shell::COMPOUND_OPS)},
    {"command.ASSIGNMENT_PATTERN", shell::ASSIGNMENT_PATTERN},
    {"command.SHELL_COMMANDS", Words(shell::SHELL_COMMANDS)},
    {"command.POSIX_QUOTING_SHELLS", Words(shell::POSIX_QUOTING_SHELLS)},
    {"command.PAYLOAD_DEPTH_LIMIT", static_cast<long>(shell::PAYLOAD_DEPTH_LIMIT)},
    {"corrections.DDL", &core::corrections::kLedgerDdl},
    {"feedback.FILE_SCHEMA", &core::feedback::kFileSchema},
    {"feedback.FEEDBACK_DDL", &core::feedback::kFeedbackDdl},
    {"feedback.VERDICT_DDL_TEMPLATE", &core::feedback::kVerdictDdlTemplate},
    {"feedback.EVENT_COLUMNS", &core::feedback::kEventColumns},
};

// Returns a new reference, or null on failure. The branches are chosen at compile time for each
// alternative, and the last one takes whatever the earlier ones did not name, at present only the
// word lists.
PyObject* literal_to_py(const Entry& entry) {
    return std::visit(
        [](const auto& v) -> PyObject* {
            using T = std::decay_t<decltype(v)>;
            // The visitor sees each value as a const reference, so T is the decayed type; without
            // that step none of these comparisons would match.
            if constexpr (std::is_same_v<T, std::string_view>) {
                return text_to_py(v);
            } else if constexpr (std::is_same_v<T, const std::string_view*>) {
                // The pointer is followed only when Python makes the call, by which time the text
                // it points to has been initialised.
                return text_to_py(*v);
            } else if constexpr (std::is_same_v<T, double>) {
                return PyFloat_FromDouble(v);
            } else if constexpr (std::is_same_v<T, long>) {
                return PyLong_FromLong(v);
            } else {
                return text_views_to_list(v);
            }
        },
        entry.value);
}

// The second parameter goes unused, since a METH_NOARGS function is passed null there.
PyObject* embedded_literals(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* {
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        for (const Entry& entry : kLiterals) {
            Ref value = Ref::steal(literal_to_py(entry));
            // A null value is caught before the dict call. The dict adds its own reference, so
            // `value` still releases the one it holds.
            if (!value || PyDict_SetItemString(dict.get(), entry.key, value.get()) < 0) return nullptr;
        }
        // Ownership passes to the caller only here; on the earlier returns the Ref frees the
        // partly filled dict.
        return dict.release();
    });
}

// With METH_NOARGS the interpreter itself rejects any arguments, and the two-parameter handler
// already has the PyCFunction type, so no cast is needed.
const NativeFunction embedded_literals_method{stubs::kEmbeddedLiterals, &embedded_literals, METH_NOARGS};

}  // namespace

const NativeFunction* embedded_literals_def() { return &embedded_literals_method; }

}  // namespace rz::py
