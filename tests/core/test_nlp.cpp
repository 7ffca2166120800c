// The lexicon and its row format, negation scopes, code-point offsets and the model's run.
#include <gtest/gtest.h>

#include "core/nlp/lexicon.hpp"
#include "core/nlp/nlp.hpp"

namespace rz::core::nlp {
namespace {

TEST(Lexicon, ScoresFromOverridesThenBase) {
    struct Case {
        const char* token;
        std::int32_t score;
    } cases[] = {{"broken", -3}, {"fix", 2}, {"solve", 2},  {"good", 3}, {"bad", -3}, {"accept", 0},
                 {"aborted", 0}, {"Good", 0}, {"", 0},      {"naïve", -2}, {"incredible", 3}, {"zzz", 0}};
    // The lookup takes the token as given: "good" scores 3 but "Good" scores 0, so callers have to
    // lower-case first. Unknown and empty tokens score 0.
    for (const Case& c : cases) EXPECT_EQ(lexicon_score(c.token), c.score) << c.token;
    // Pins the table sizes, so a row lost or added by a change to the data or the row parser shows
    // up here.
    EXPECT_EQ(lexicon_overrides().size(), 61u);
    EXPECT_EQ(base_lexicon().size(), 3352u);
}

TEST(Lexicon, RowFormat) {
    // A row is word, tab, score. Spaces around the score and a carriage return are tolerated, a
    // later row replaces an earlier one (e ends at -4), and the last row needs no newline. Rows
    // without a tab, with a leading #, or with a score that is malformed or outside 32 bits are
    // dropped: i is one too large, j is the minimum.
    LexiconTable t = parse_lexicon("a\t  7 \nb\t7x\nc 5\n#d\t1\ne\t1\ne\t-4\r\nf\t+2\ng\t+-2\nh\t-\n"
                                   "i\t2147483648\nj\t-2147483648\nk\t3");
    EXPECT_EQ(t.at("a"), 7);
    EXPECT_EQ(t.at("e"), -4);
    EXPECT_EQ(t.at("f"), 2);
    EXPECT_EQ(t.at("j"), -2147483648);
    EXPECT_EQ(t.at("k"), 3);
    for (const char* missing : {"b", "c 5", "c", "#d", "g", "h", "i"}) EXPECT_FALSE(t.contains(missing)) << missing;
}

// The lemma also serves as the form.
std::vector<ModelWord> words(std::initializer_list<std::tuple<const char*, const char*, std::size_t>> lemma_upos) {
    std::vector<ModelWord> out;
    for (auto [lemma, upos, sentence] : lemma_upos) out.push_back({lemma, lemma, upos, sentence});
    return out;
}

// The text can be empty because only the negated flags are read, not the offsets.
std::vector<bool> negations(const std::vector<ModelWord>& ws) {
    std::vector<bool> out;
    for (const NlpToken& t : tokens_from_words("", ws)) out.push_back(t.negated);
    return out;
}

TEST(Negation, ScopesEndAtBoundariesAndSentences) {
    EXPECT_EQ(negations(words({{"do", "AUX", 0}, {"not", "PART", 0}, {"like", "VERB", 0}, {"it", "PRON", 0},
                               {",", "PUNCT", 0}, {"but", "CCONJ", 0}, {"be", "AUX", 0}, {"fine", "ADJ", 0}})),
              (std::vector<bool>{false, false, true, false, false, false, false, false}));
    EXPECT_EQ(negations(words({{"not", "PART", 0}, {"good", "ADJ", 0}, {"good", "ADJ", 1}})),
              (std::vector<bool>{false, true, false}));
    // Two negators do not cancel each other, and the second is not marked as negated itself.
    EXPECT_EQ(negations(words({{"never", "ADV", 0}, {"not", "PART", 0}, {"good", "ADJ", 0}})),
              (std::vector<bool>{false, false, true}));
    // The scope runs forward only: the word before the negator is untouched, and the one after it
    // belongs to another sentence.
    EXPECT_EQ(negations(words({{"good", "ADJ", 0}, {"not", "PART", 0}, {"good", "ADJ", 1}})),
              (std::vector<bool>{false, false, false}));
}

TEST(Offsets, CountCodePointsAndSkipUnicodeWhiteSpace) {
    std::vector<ModelWord> ws{{"héllo", "", "X", 0}, {"wörld", "", "X", 0}};
    auto tokens = tokens_from_words("héllo wörld", ws);
    // "héllo" is 5 code points but 6 bytes, so with the space the next word starts at 6, where a
    // byte count would say 7.
    EXPECT_EQ(tokens[1].char_start, 6u);
    EXPECT_EQ(tokens[1].char_end, 11u);
    ws = {{"a", "", "X", 0}, {"b", "", "X", 0}};
    tokens = tokens_from_words("\u00a0\u3000a\tb", ws);
    EXPECT_EQ(tokens[0].char_start, 2u);
    EXPECT_EQ(tokens[1].char_start, 4u);
    // A white-space character equal to the first one of the form is not skipped.
    ws = {{" x", "", "X", 0}};
    EXPECT_EQ(tokens_from_words("  x", ws)[0].char_start, 0u);
    // Lower-casing depends on position: the closing capital sigma becomes the final form.
    ws = {{"ΟΔΟΣ", "", "X", 0}};
    EXPECT_EQ(tokens_from_words("ΟΔΟΣ", ws)[0].lower, "οδος");
}

TEST(Model, AnalyzesEnglish) {
    const std::string text = "The dog barks. It is not good.";
    auto tokens = nlp_analyze(text);
    ASSERT_TRUE(tokens.ok()) << tokens.error().message;
    ASSERT_FALSE(tokens->empty());
    bool good_negated = false;
    for (const NlpToken& t : tokens.value()) {
        EXPECT_EQ(text.substr(t.char_start, t.char_end - t.char_start), t.form);  // ASCII: code points are bytes
        if (t.form == "good") {
            good_negated = t.negated;
            // The polarity stays 3 although the word is negated; the flag is reported separately.
            EXPECT_EQ(t.polarity, 3);
        }
    }
    EXPECT_TRUE(good_negated);
}

TEST(Model, EmptyTextAndNulByte) {
    for (const char* text : {"", " \n\t "}) {
        auto tokens = run_udpipe_model(text);
        ASSERT_TRUE(tokens.ok());
        EXPECT_TRUE(tokens->empty());
    }
    // The explicit length is needed, since a plain literal would end at the null byte and pass as
    // "a".
    auto nul = run_udpipe_model(std::string_view("a\0b", 3));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().message, "Invalid text (contains null byte)");
}

TEST(Lexicon, StrongPolarityCountsNegationAsFlip) {
    auto pos = text_has_strong_polarity("This is fine.", false);
    auto neg = text_has_strong_polarity("This is fine.", true);
    // Both results must be ok before they are dereferenced.
    ASSERT_TRUE(pos.ok() && neg.ok());
    EXPECT_FALSE(*pos);
    EXPECT_FALSE(*neg);
}

}  // namespace
}  // namespace rz::core::nlp
