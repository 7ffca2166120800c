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
#include "py/python.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"

namespace rz::py {

namespace nlp = core::nlp;

namespace {

#define RZ_PY_FUNCTION(name, doc)                                                                           \
    PyMethodDef name##_method{#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&name)),     \
                              METH_VARARGS | METH_KEYWORDS, doc}

// The tokens of the text, the model run with the interpreter lock released.
std::optional<core::support::Result<std::vector<nlp::NlpToken>>> analyze_unlocked(std::string_view text,
                                                                                  bool with_polarity) {
    WithoutGil unlocked;
    return with_polarity ? nlp::nlp_analyze(text) : nlp::run_udpipe_model(text);
}

constexpr std::array<Param, 1> kTextParam{{{"text"}}};

PyObject* nlp_analyze(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = rz::py::bind("nlp_analyze()", kTextParam, args, kwargs);
        if (!bound) return nullptr;
        auto text = arg_str((*bound)[0], "text");
        if (!text) return nullptr;
        auto tokens = *analyze_unlocked(*text, true);
        if (!tokens.ok()) return raise_core_error(tokens.error());
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(tokens->size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < tokens->size(); ++i) {
            const nlp::NlpToken& t = (*tokens)[i];
            PyObject* item = Py_BuildValue("(s#s#s#s#KKiO)", t.form.data(), static_cast<Py_ssize_t>(t.form.size()),
                                           t.lower.data(), static_cast<Py_ssize_t>(t.lower.size()), t.lemma.data(),
                                           static_cast<Py_ssize_t>(t.lemma.size()), t.upos.data(),
                                           static_cast<Py_ssize_t>(t.upos.size()),
                                           static_cast<unsigned long long>(t.char_start),
                                           static_cast<unsigned long long>(t.char_end), static_cast<int>(t.polarity),
                                           t.negated ? Py_True : Py_False);
            if (!item) return nullptr;
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    });
}

PyObject* lexicon_tokenize(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = rz::py::bind("lexicon_tokenize()", kTextParam, args, kwargs);
        if (!bound) return nullptr;
        auto text = arg_str((*bound)[0], "text");
        if (!text) return nullptr;
        auto tokens = nlp::run_udpipe_model(*text);
        if (!tokens.ok()) return raise_core_error(tokens.error());
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(tokens->size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < tokens->size(); ++i) {
            PyObject* lower = text_to_py((*tokens)[i].lower);
            if (!lower) return nullptr;
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), lower);
        }
        return list.release();
    });
}

constexpr std::array<Param, 1> kTokenParam{{{"token"}}};

PyObject* lexicon_polarity(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = rz::py::bind("lexicon_polarity()", kTokenParam, args, kwargs);
        if (!bound) return nullptr;
        auto token = arg_str((*bound)[0], "token");
        if (!token) return nullptr;
        return PyLong_FromLong(nlp::lexicon_score(*token));
    });
}

constexpr std::array<Param, 2> kHitParams{{{"text"}, {"want_negative"}}};

PyObject* lexicon_has_hit(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = rz::py::bind("lexicon_has_hit()", kHitParams, args, kwargs);
        if (!bound) return nullptr;
        auto text = arg_str((*bound)[0], "text");
        if (!text) return nullptr;
        auto want_negative = arg_bool_or_numpy((*bound)[1], "want_negative");
        if (!want_negative) return nullptr;
        auto hit = nlp::text_has_strong_polarity(*text, *want_negative);
        if (!hit.ok()) return raise_core_error(hit.error());
        return bool_to_py(*hit);
    });
}

PyObject* lexicon_overrides(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        if (!rz::py::bind("lexicon_overrides()", std::array<Param, 0>{}, args, kwargs)) return nullptr;
        const nlp::LexiconTable& table = nlp::lexicon_overrides();
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const auto& [word, score] : table) {
            Ref item = Ref::steal(Py_BuildValue("(s#i)", word.data(), static_cast<Py_ssize_t>(word.size()), score));
            if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
        }
        return list.release();
    });
}

// A non-str sequence of buckets, each a non-str sequence of str.
std::optional<std::vector<std::vector<std::string>>> buckets_arg(PyObject* value) {
    if (!check_sequence(value, "buckets")) return std::nullopt;
    return read_sequence<std::vector<std::string>>(value, "buckets",
                                                   [](PyObject* item) { return str_sequence(item, "buckets"); });
}

constexpr std::array<Param, 2> kShortCircuitParams{{{"spec_json"}, {"buckets"}}};

PyObject* score_short_circuit(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = rz::py::bind("score_short_circuit()", kShortCircuitParams, args, kwargs);
        if (!bound) return nullptr;
        auto spec_json = arg_str((*bound)[0], "spec_json");
        if (!spec_json) return nullptr;
        auto buckets = buckets_arg((*bound)[1]);
        if (!buckets) return nullptr;
        auto spec = nlp::parse_score_spec(*spec_json);
        if (!spec.ok()) return raise_core_error(spec.error());
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const auto& bucket : *buckets) {
            auto score = nlp::short_circuit_score(spec.value(), bucket);
            if (!score.ok()) return raise_core_error(score.error());
            Ref item = Ref::steal(opt_int_to_py(score.value()));
            if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
        }
        return list.release();
    });
}

constexpr std::array<Param, 3> kPostProcessParams{{{"spec_json"}, {"buckets"}, {"raw"}}};

PyObject* score_post_process(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = rz::py::bind("score_post_process()", kPostProcessParams, args, kwargs);
        if (!bound) return nullptr;
        auto spec_json = arg_str((*bound)[0], "spec_json");
        if (!spec_json) return nullptr;
        auto buckets = buckets_arg((*bound)[1]);
        if (!buckets) return nullptr;
        if (!check_sequence((*bound)[2], "raw")) return nullptr;
        Py_ssize_t n = PySequence_Size((*bound)[2]);
        if (n < 0) return nullptr;
        std::vector<std::int64_t> raw;
        for (Py_ssize_t i = 0; i < n; ++i) {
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
    auto value = core::value::parse_json_text_or_reason(text, {.keep_number_text = true});
    if (!value.ok()) {
        raise(PyExc_ValueError, "invalid JSON: " + value.error());
        return std::nullopt;
    }
    return std::move(value).value();
}

constexpr std::array<Param, 1> kValueJsonParam{{{"value_json"}}};

PyObject* ids_canonical_json(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = rz::py::bind("ids_canonical_json()", kValueJsonParam, args, kwargs);
        if (!bound) return nullptr;
        auto text = arg_str((*bound)[0], "value_json");
        if (!text) return nullptr;
        auto value = json_arg(*text);
        if (!value) return nullptr;
        std::string out;
        auto written = core::canonical_json::write_canonical_json(*value, out);
        if (!written.ok()) return raise_core_error(written.error());
        return text_to_py(out);
    });
}

constexpr std::array<Param, 2> kDigestParams{{{"name"}, {"input_json"}}};

PyObject* ids_tool_digest(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = rz::py::bind("ids_tool_digest()", kDigestParams, args, kwargs);
        if (!bound) return nullptr;
        auto name = arg_str((*bound)[0], "name");
        if (!name) return nullptr;
        auto text = arg_str((*bound)[1], "input_json");
        if (!text) return nullptr;
        auto value = json_arg(*text);
        if (!value) return nullptr;
        auto digest = core::canonical_json::tool_digest(*name, *value);
        if (!digest.ok()) return raise_core_error(digest.error());
        return text_to_py(digest.value());
    });
}

RZ_PY_FUNCTION(nlp_analyze,
               "nlp_analyze(text)\n--\n\n"
               "Analyze `text` with the embedded UDPipe model. Returns, per token,\n"
               "`(form, lower, lemma, upos, char_start, char_end, polarity, negated)` where\n"
               "polarity is the surface-keyed lexicon score and offsets are codepoint indices.");
RZ_PY_FUNCTION(lexicon_tokenize, "lexicon_tokenize(text)\n--\n\n");
RZ_PY_FUNCTION(lexicon_polarity, "lexicon_polarity(token)\n--\n\n");
RZ_PY_FUNCTION(lexicon_has_hit, "lexicon_has_hit(text, want_negative)\n--\n\n");
RZ_PY_FUNCTION(lexicon_overrides, "lexicon_overrides()\n--\n\n");
RZ_PY_FUNCTION(score_short_circuit, "score_short_circuit(spec_json, buckets)\n--\n\n");
RZ_PY_FUNCTION(score_post_process, "score_post_process(spec_json, buckets, raw)\n--\n\n");
RZ_PY_FUNCTION(ids_canonical_json, "ids_canonical_json(value_json)\n--\n\n");
RZ_PY_FUNCTION(ids_tool_digest, "ids_tool_digest(name, input_json)\n--\n\n");

}  // namespace

PyMethodDef* nlp_analyze_def() { return &nlp_analyze_method; }
PyMethodDef* lexicon_tokenize_def() { return &lexicon_tokenize_method; }
PyMethodDef* lexicon_polarity_def() { return &lexicon_polarity_method; }
PyMethodDef* lexicon_has_hit_def() { return &lexicon_has_hit_method; }
PyMethodDef* lexicon_overrides_def() { return &lexicon_overrides_method; }
PyMethodDef* score_short_circuit_def() { return &score_short_circuit_method; }
PyMethodDef* score_post_process_def() { return &score_post_process_method; }
PyMethodDef* ids_canonical_json_def() { return &ids_canonical_json_method; }
PyMethodDef* ids_tool_digest_def() { return &ids_tool_digest_method; }

}  // namespace rz::py
