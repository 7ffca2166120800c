// `nlp_analyze`, the lexicon functions, the score-spec functions and the identifier
// functions: argument conversion around the core's text analysis, lexicon and ids.
#include "py/nlp.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/canonical_json/canonical_json.hpp"
#include "core/nlp/lexicon.hpp"
#include "core/nlp/nlp.hpp"
#include "core/nlp/score.hpp"
#include "core/value/value.hpp"
#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/python.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Exposes text analysis, lexicon lookups, bucket scoring and JSON identifiers to Python as thin
// wrappers over the core. Each function has three linked parts: a constexpr record with its name,
// parameters and result type, a wrapper that binds its arguments by that same record, and a
// NativeFunction that joins the two and is handed to the module's table through a getter. The
// wrappers share one shape: bind, convert the arguments, call the core, convert the result. A null
// return at any step means that a Python exception is set.
constexpr ParameterRecord kNlpAnalyzeParams[] = {
    {"text", &param<Str>},
};
constexpr char kNlpAnalyzeDoc[] =
    "Analyze `text` with the embedded UDPipe model. Returns, per token,\n"
    "`(form, lower, lemma, upos, char_start, char_end, polarity, negated)` where\n"
    "polarity is the surface-keyed lexicon score and offsets are codepoint indices.";
// The declared tuple has to agree by hand with the Py_BuildValue format in nlp_analyze: four
// strings, three integers and a bool, in that order. The compiler does not compare them.
constexpr FunctionRecord kNlpAnalyze{"nlp_analyze", kNlpAnalyzeParams, &result<Vec<Tup<Str, Str, Str, Str, Int, Int, Int, Bool>>>, kNlpAnalyzeDoc, {__FILE__, __LINE__}};

constexpr ParameterRecord kLexiconTokenizeParams[] = {
    {"text", &param<Str>},
};
constexpr FunctionRecord kLexiconTokenize{"lexicon_tokenize", kLexiconTokenizeParams, &result<Vec<Str>>, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kLexiconPolarityParams[] = {
    {"token", &param<Str>},
};
constexpr FunctionRecord kLexiconPolarity{"lexicon_polarity", kLexiconPolarityParams, &result<Int>, {}, {__FILE__, __LINE__}};

// The order here fixes the indexes the wrapper uses: (*bound)[0] is text and (*bound)[1] is
// want_negative. Reordering the entries means changing the wrapper as well.
constexpr ParameterRecord kLexiconHasHitParams[] = {
    {"text", &param<Str>},
    {"want_negative", &param<Bool>},
};
constexpr FunctionRecord kLexiconHasHit{"lexicon_has_hit", kLexiconHasHitParams, &result<Bool>, {}, {__FILE__, __LINE__}};

constexpr FunctionRecord kLexiconOverrides{"lexicon_overrides", {}, &result<Vec<Tup<Str, Int>>>, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kScoreShortCircuitParams[] = {
    {"spec_json", &param<Str>},
    {"buckets", &param<Vec<Vec<Str>>>},
};
// The optional element type marks buckets for which the spec gives no immediate score; they appear
// as None instead of being left out.
constexpr FunctionRecord kScoreShortCircuit{"score_short_circuit", kScoreShortCircuitParams, &result<Vec<Opt<Int>>>, {}, {__FILE__, __LINE__}};

// `raw` runs parallel to `buckets`: raw[i] is the score that the spec's stages adjust for
// buckets[i].
constexpr ParameterRecord kScorePostProcessParams[] = {
    {"spec_json", &param<Str>},
    {"buckets", &param<Vec<Vec<Str>>>},
    {"raw", &param<Vec<Int>>},
};
constexpr FunctionRecord kScorePostProcess{"score_post_process", kScorePostProcessParams, &result<Vec<Int>>, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kIdsCanonicalJsonParams[] = {
    {"value_json", &param<Str>},
};
constexpr FunctionRecord kIdsCanonicalJson{"ids_canonical_json", kIdsCanonicalJsonParams, &result<Str>, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kIdsToolDigestParams[] = {
    {"name", &param<Str>},
    {"input_json", &param<Str>},
};
constexpr FunctionRecord kIdsToolDigest{"ids_tool_digest", kIdsToolDigestParams, &result<Str>, {}, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace nlp = core::nlp;

namespace {

// The tokens of the text, the model run with the interpreter lock released.
std::optional<core::support::Result<std::vector<nlp::NlpToken>>> analyze_unlocked(std::string_view text,
                                                                                  bool with_polarity) {
    // The text is only a view, so the caller has to keep its storage alive until this returns. The
    // lambda must touch no Python object, as the lock is not held while it runs.
    return unlocked([&] { return with_polarity ? nlp::nlp_analyze(text) : nlp::run_udpipe_model(text); });
}


// Only the analysis itself runs without the interpreter lock; arguments are converted before it,
// and errors are raised and the result list is built after it, with the lock held again.
PyObject* nlp_analyze(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kNlpAnalyze>(args, kwargs);
        if (!bound) return nullptr;
        auto text = arg_str((*bound)[0], "text");
        if (!text) return nullptr;
        auto tokens = *analyze_unlocked(*text, true);
        if (!tokens.ok()) return raise_core_error(tokens.error());
        // Created at full length with empty slots. If a later item fails, dropping the partly
        // filled list is fine, since the list's deallocation accepts empty slots.
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(tokens->size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < tokens->size(); ++i) {
            const nlp::NlpToken& t = (*tokens)[i];
            // The arguments are variadic and unchecked, so each cast must match its code: s# takes
            // a pointer and a Py_ssize_t length, K an unsigned long long, i an int. O adds its own
            // reference to True or False, so none is taken here.
            PyObject* item = Py_BuildValue("(s#s#s#s#KKiO)", t.form.data(), static_cast<Py_ssize_t>(t.form.size()),
                                           t.lower.data(), static_cast<Py_ssize_t>(t.lower.size()), t.lemma.data(),
                                           static_cast<Py_ssize_t>(t.lemma.size()), t.upos.data(),
                                           static_cast<Py_ssize_t>(t.upos.size()),
                                           static_cast<unsigned long long>(t.char_start),
                                           static_cast<unsigned long long>(t.char_end), static_cast<int>(t.polarity),
                                           t.negated ? Py_True : Py_False);
            if (!item) return nullptr;
            // PyList_SetItem takes over the reference to the item, which is why it is held as a
            // bare pointer and not in a Ref.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    });
}

// Takes the model's tokens without the polarity step and returns just the lower form of each, in
// the model's order. One list entry stands for one token, so the list is as long as the token
// vector.
PyObject* lexicon_tokenize(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kLexiconTokenize>(args, kwargs);
        if (!bound) return nullptr;
        auto text = arg_str((*bound)[0], "text");
        if (!text) return nullptr;
        auto tokens = nlp::run_udpipe_model(*text);
        if (!tokens.ok()) return raise_core_error(tokens.error());
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(tokens->size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < tokens->size(); ++i) {
            // A new reference that PyList_SetItem takes over below; on null the exception from the
            // conversion is already set.
            PyObject* lower = text_to_py((*tokens)[i].lower);
            if (!lower) return nullptr;
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), lower);
        }
        return list.release();
    });
}


// Looks up the single token directly, without running the model. The lookup returns a plain number
// and not a Result, so there is no core error to raise here.
PyObject* lexicon_polarity(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kLexiconPolarity>(args, kwargs);
        if (!bound) return nullptr;
        auto token = arg_str((*bound)[0], "token");
        if (!token) return nullptr;
        return PyLong_FromLong(nlp::lexicon_score(*token));
    });
}


PyObject* lexicon_has_hit(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kLexiconHasHit>(args, kwargs);
        if (!bound) return nullptr;
        auto text = arg_str((*bound)[0], "text");
        if (!text) return nullptr;
        auto want_negative = arg_bool_or_numpy((*bound)[1], "want_negative");
        // Tests whether the conversion succeeded, not the flag itself: False is a valid argument
        // and goes on to the core as *want_negative.
        if (!want_negative) return nullptr;
        // This can fail, unlike lexicon_polarity, so the error is raised before the answer is
        // read.
        auto hit = nlp::text_has_strong_polarity(*text, *want_negative);
        if (!hit.ok()) return raise_core_error(hit.error());
        return bool_to_py(*hit);
    });
}

PyObject* lexicon_overrides(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Takes no parameters, but binding still runs so that a call with arguments is refused.
        if (!bind<stubs::kLexiconOverrides>(args, kwargs)) return nullptr;
        // A reference to the core's own table. Each call builds a fresh list from it, so Python
        // code that changes the list it gets does not change the table.
        const nlp::LexiconTable& table = nlp::lexicon_overrides();
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const auto& [word, score] : table) {
            // The word is passed with its length, since data() alone need not end in NUL.
            Ref item = Ref::steal(Py_BuildValue("(s#i)", word.data(), static_cast<Py_ssize_t>(word.size()), score));
            if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
        }
        return list.release();
    });
}

// A non-str sequence of buckets, each a non-str sequence of str.
std::optional<std::vector<std::vector<std::string>>> buckets_arg(PyObject* value) {
    // A str is itself a sequence of one-character strings, so without this check "ab" would be
    // read as the two buckets "a" and "b". The inner reader gets the same argument name, so errors
    // at either level mention buckets.
    if (!check_sequence(value, "buckets")) return std::nullopt;
    return read_sequence<std::vector<std::string>>(value, "buckets",
                                                   [](PyObject* item) { return str_sequence(item, "buckets"); });
}


// Returns one entry per bucket, in order, so callers can match results by index. If only the
// second of three buckets gets a score of 1, the result is [None, 1, None]. One failing bucket
// fails the whole call, and no partial list is returned.
PyObject* score_short_circuit(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kScoreShortCircuit>(args, kwargs);
        if (!bound) return nullptr;
        auto spec_json = arg_str((*bound)[0], "spec_json");
        if (!spec_json) return nullptr;
        auto buckets = buckets_arg((*bound)[1]);
        if (!buckets) return nullptr;
        // Parsed once for all buckets, and only after the arguments are converted, so a wrongly
        // typed bucket is reported ahead of a bad spec.
        auto spec = nlp::parse_score_spec(*spec_json);
        if (!spec.ok()) return raise_core_error(spec.error());
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const auto& bucket : *buckets) {
            auto score = nlp::short_circuit_score(spec.value(), bucket);
            if (!score.ok()) return raise_core_error(score.error());
            Ref item = Ref::steal(opt_int_to_py(score.value()));
            // PyList_Append adds its own reference, unlike PyList_SetItem, so the item stays in a
            // Ref that releases ours.
            if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
        }
        return list.release();
    });
}


// Reads all of `raw` into 64-bit integers before the spec is parsed or any stage runs, so a bad
// value anywhere in it fails the call before scoring starts.
PyObject* score_post_process(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kScorePostProcess>(args, kwargs);
        if (!bound) return nullptr;
        auto spec_json = arg_str((*bound)[0], "spec_json");
        if (!spec_json) return nullptr;
        auto buckets = buckets_arg((*bound)[1]);
        if (!buckets) return nullptr;
        if (!check_sequence((*bound)[2], "raw")) return nullptr;
        Py_ssize_t n = PySequence_Size((*bound)[2]);
        // PySequence_Size reports failure as -1 with the exception set.
        if (n < 0) return nullptr;
        std::vector<std::int64_t> raw;
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Returns a new reference, unlike PyList_GetItem, so the Ref owns it.
            Ref item = Ref::steal(PySequence_GetItem((*bound)[2], i));
            if (!item) return nullptr;
            auto v = arg_i64(item.get(), "raw");
            if (!v) return nullptr;
            raw.push_back(*v);
        }
        auto spec = nlp::parse_score_spec(*spec_json);
        if (!spec.ok()) return raise_core_error(spec.error());
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        // Pairs the two by index and stops at the shorter one: three buckets with raw scores [1,
        // 2] give two results. Empty input on either side gives an empty list.
        for (std::size_t i = 0; i < buckets->size() && i < raw.size(); ++i) {
            auto score = nlp::apply_score_stages(spec.value(), (*buckets)[i], raw[i]);
            if (!score.ok()) return raise_core_error(score.error());
            Ref item = Ref::steal(int_to_py(score.value()));
            if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
        }
        return list.release();
    });
}

std::optional<core::value::Value> json_arg(std::string_view text) {
    // Both identifier functions parse through here with the same options, so a given text reaches
    // them as the same value. The parser reports a reason as plain text, which is why the failure
    // becomes a ValueError here and does not go through raise_core_error.
    auto value = core::value::parse_json_text_or_reason(text, {.keep_number_text = true});
    if (!value.ok()) {
        raise(PyExc_ValueError, "invalid JSON: " + value.error());
        return std::nullopt;
    }
    return std::move(value).value();
}


PyObject* ids_canonical_json(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kIdsCanonicalJson>(args, kwargs);
        if (!bound) return nullptr;
        auto text = arg_str((*bound)[0], "value_json");
        if (!text) return nullptr;
        auto value = json_arg(*text);
        if (!value) return nullptr;
        std::string out;
        // Writes into `out` as it goes, so on failure the buffer may hold part of the text; it is
        // dropped and only the error is raised.
        auto written = core::canonical_json::write_canonical_json(*value, out);
        if (!written.ok()) return raise_core_error(written.error());
        return text_to_py(out);
    });
}


PyObject* ids_tool_digest(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kIdsToolDigest>(args, kwargs);
        if (!bound) return nullptr;
        auto name = arg_str((*bound)[0], "name");
        if (!name) return nullptr;
        auto text = arg_str((*bound)[1], "input_json");
        if (!text) return nullptr;
        auto value = json_arg(*text);
        if (!value) return nullptr;
        // The digest is taken over the parsed value and not the text received, so inputs that
        // differ only in spacing, such as {"a":1} and { "a": 1 }, give the same result for the
        // same name.
        auto digest = core::canonical_json::tool_digest(*name, *value);
        if (!digest.ok()) return raise_core_error(digest.error());
        return text_to_py(digest.value());
    });
}

// Each object must join a record with the wrapper that binds by that same record; a mismatch would
// still compile but publish one function's name over another's body. They have static storage
// because the module's function objects keep using their definitions after setup.
const NativeFunction nlp_analyze_method{stubs::kNlpAnalyze, cfunc(&nlp_analyze)};
const NativeFunction lexicon_tokenize_method{stubs::kLexiconTokenize, cfunc(&lexicon_tokenize)};
const NativeFunction lexicon_polarity_method{stubs::kLexiconPolarity, cfunc(&lexicon_polarity)};
const NativeFunction lexicon_has_hit_method{stubs::kLexiconHasHit, cfunc(&lexicon_has_hit)};
const NativeFunction lexicon_overrides_method{stubs::kLexiconOverrides, cfunc(&lexicon_overrides)};
const NativeFunction score_short_circuit_method{stubs::kScoreShortCircuit, cfunc(&score_short_circuit)};
const NativeFunction score_post_process_method{stubs::kScorePostProcess, cfunc(&score_post_process)};
const NativeFunction ids_canonical_json_method{stubs::kIdsCanonicalJson, cfunc(&ids_canonical_json)};
const NativeFunction ids_tool_digest_method{stubs::kIdsToolDigest, cfunc(&ids_tool_digest)};

}  // namespace

// The objects above are private to this translation unit, so these getters are how
// module_functions reaches them. The order in which they are added to the module is set there, not
// here.
const NativeFunction* nlp_analyze_def() { return &nlp_analyze_method; }
const NativeFunction* lexicon_tokenize_def() { return &lexicon_tokenize_method; }
const NativeFunction* lexicon_polarity_def() { return &lexicon_polarity_method; }
const NativeFunction* lexicon_has_hit_def() { return &lexicon_has_hit_method; }
const NativeFunction* lexicon_overrides_def() { return &lexicon_overrides_method; }
const NativeFunction* score_short_circuit_def() { return &score_short_circuit_method; }
const NativeFunction* score_post_process_def() { return &score_post_process_method; }
const NativeFunction* ids_canonical_json_def() { return &ids_canonical_json_method; }
const NativeFunction* ids_tool_digest_def() { return &ids_tool_digest_method; }

}  // namespace rz::py
