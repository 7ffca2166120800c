// The embedded language model loaded once and run under one lock, its words mapped back
// to code-point tokens of the analysed text.
#include <memory>
#include <mutex>
#include <optional>
#include <streambuf>
#include <istream>

#include "core/nlp/embedded.hpp"
#include "core/nlp/lexicon.hpp"
#include "core/nlp/nlp.hpp"
#include "core/support/assert.hpp"
#include "core/support/unicode.hpp"
#include "core/support/utf8.hpp"
#include "udpipe.h"

namespace rz::core::nlp {

namespace {

namespace ud = ufal::udpipe;

// An istream over the embedded bytes, so loading copies nothing up front.
class MemoryBuffer : public std::streambuf {
public:
    // setg takes non-const pointers, hence the cast; only the read area is set up, so nothing is
    // written through it. With no underflow override, reading past the last byte is end of file.
    // The bytes must outlive the buffer.
    explicit MemoryBuffer(std::string_view data) {
        char* begin = const_cast<char*>(data.data());
        setg(begin, begin, begin + data.size());
    }
};

// The first caller loads the model and the others wait on the static's initialisation, not on the
// model lock. The stream and its buffer are locals of the lambda and end with the load; the model
// stays for the life of the process.
const ud::model& load_nlp_model() {
    static const std::unique_ptr<ud::model> model = [] {
        MemoryBuffer buffer(embedded_model());
        std::istream in(&buffer);
        std::unique_ptr<ud::model> loaded(ud::model::load(in));
        RZ_ASSERT(loaded != nullptr, "embedded en-ewt.udpipe loads");
        return loaded;
    }();
    return *model;
}

// A failure while the model is in use may leave it half-way through a text; every later
// caller then gets the invariant error instead of a model in an unknown state.
struct ModelLock {
    std::mutex mutex;
    // Read and written only with mutex held. Once set it is not cleared again.
    bool poisoned = false;
};

ModelLock& model_lock() {
    static ModelLock lock;
    return lock;
}

// Splits the text into sentences, then tags and parses each in turn, collecting its words with the
// sentence's ordinal. The tokenizer is made for this call, but the model is shared, so the caller
// holds the model lock. A failure at any sentence drops the words gathered so far.
support::Result<std::vector<ModelWord>> run_model(const ud::model& model, std::string_view text) {
    std::vector<ModelWord> words;
    std::unique_ptr<ud::input_format> tokenizer(model.new_tokenizer(ud::model::DEFAULT));
    if (!tokenizer) return support::Error::value("the model has no tokenizer");
    tokenizer->set_text(ud::string_piece(text.data(), text.size()));
    ud::sentence sentence;
    std::string error;
    std::size_t ordinal = 0;
    while (tokenizer->next_sentence(sentence, error)) {
        if (!model.tag(sentence, ud::model::DEFAULT, error)) return support::Error::value(support::utf8_lossy(error));
        if (!model.parse(sentence, ud::model::DEFAULT, error)) return support::Error::value(support::utf8_lossy(error));
        // Word 0 of a UDPipe sentence is its artificial root, not a word of the text, so the walk
        // starts at 1.
        for (std::size_t i = 1; i < sentence.words.size(); ++i) {
            const ud::word& w = sentence.words[i];
            words.push_back(ModelWord{w.form, w.lemma, w.upostag, ordinal});
        }
        ++ordinal;
    }
    // next_sentence returns false both at the end of the text and on failure; only the error
    // string tells them apart.
    if (!error.empty()) return support::Error::value(support::utf8_lossy(error));
    return words;
}

bool in(std::string_view value, std::initializer_list<std::string_view> set) {
    for (std::string_view s : set)
        if (s == value) return true;
    return false;
}

}  // namespace

// Walks the words and the text's code points in step, with cursor at the end of the last token. In
// "do  not" the words get 0 to 2 and 4 to 7: two spaces are skipped and each form's length is
// added. Forms are not searched for in the text, so the words must come in text order.
std::vector<NlpToken> tokens_from_words(std::string_view text, std::span<const ModelWord> words) {
    std::vector<char32_t> points;
    points.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        support::Utf8Char c = support::decode_utf8_at(text, pos);
        points.push_back(c.code_point);
        pos += c.length;
    }
    std::vector<NlpToken> tokens;
    tokens.reserve(words.size());
    std::size_t cursor = 0;
    bool in_scope = false;
    std::optional<std::size_t> previous_sentence;
    for (const ModelWord& word : words) {
        NlpToken token;
        std::size_t length = 0;
        // Kept so that the skip below stops at white space which is itself the start of the form.
        std::optional<char32_t> first;
        for (std::size_t pos = 0; pos < word.form.size(); ++length) {
            support::Utf8Char c = support::decode_utf8_at(word.form, pos);
            if (!first) first = c.code_point;
            pos += c.length;
        }
        while (cursor < points.size() && support::is_white_space(points[cursor]) && points[cursor] != first) ++cursor;
        token.char_start = cursor;
        token.char_end = cursor + length;
        cursor += length;

        // Matched on the lemma, so inflected or shortened spellings count when the model gives
        // them one of these lemmas.
        const bool cue = in(word.lemma, {"never", "no", "none", "not", "nothing", "without"});
        const bool continues = previous_sentence == word.sentence;
        // A scope opens at a cue and ends at punctuation, a conjunction or a new sentence. In "not
        // very good, bad", "not" opens it, "very" and "good" are negated, the comma closes it and
        // "bad" is untouched. A second cue inside an open scope leaves it open and is not negated
        // itself.
        if (in(word.upos, {"PUNCT", "CCONJ", "SCONJ"}) || !in_scope || !continues) {
            in_scope = cue;
        } else if (!cue) {
            // Words of other classes, such as determiners and auxiliaries, stay unmarked but do
            // not end the scope.
            token.negated = in(word.upos, {"ADJ", "ADV", "INTJ", "NOUN", "PROPN", "VERB"});
        }
        previous_sentence = word.sentence;

        token.form = word.form;
        token.lower = support::to_lower(word.form);
        token.lemma = word.lemma;
        token.upos = word.upos;
        tokens.push_back(std::move(token));
    }
    return tokens;
}

support::Result<std::vector<NlpToken>> run_udpipe_model(std::string_view text) {
    const ud::model& model = load_nlp_model();
    if (text.find('\0') != std::string_view::npos) return support::Error::value("Invalid text (contains null byte)");
    support::Result<std::vector<ModelWord>> words = std::vector<ModelWord>{};
    {
        // The block limits the lock to the model run; mapping words to tokens works on local data
        // after the release.
        ModelLock& lock = model_lock();
        std::lock_guard guard(lock.mutex);
        RZ_ASSERT(!lock.poisoned, "model mutex not poisoned");
        try {
            words = run_model(model, text);
        } catch (...) {
            // Only an exception poisons the lock. An error returned by run_model leaves it usable
            // for the next caller.
            lock.poisoned = true;
            throw;
        }
    }
    if (!words.ok()) return std::move(words).error();
    return tokens_from_words(text, words.value());
}

support::Result<std::vector<NlpToken>> nlp_analyze(std::string_view text) {
    auto tokens = RZ_TRY(run_udpipe_model(text));
    for (NlpToken& token : tokens) token.polarity = lexicon_score(token.lower);
    return tokens;
}

}  // namespace rz::core::nlp
