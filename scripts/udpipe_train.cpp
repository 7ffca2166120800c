// Trains and evaluates a UDPipe 1 model from CoNLL-U files. Built from the same UDPipe sources as
// the library the module embeds, so the trained model matches the code that loads it.
//
//   udpipe_train train MODEL TRAIN.conllu HELDOUT.conllu TOKENIZER_OPTS TAGGER_OPTS PARSER_OPTS
//   udpipe_train evaluate MODEL TEST.conllu
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "udpipe.h"

namespace {

using ufal::udpipe::input_format;
using ufal::udpipe::sentence;

// Command-line driver around the UDPipe trainer and evaluator. main checks the mode and argument
// count, then passes argv shifted by one, so in both modes index 0 is the mode and index 1 the
// model path. Training loads both CoNLL-U files into memory first, while evaluation streams its
// test file to the library.
bool read_conllu(const std::string& path, std::vector<sentence>& out, std::string& error) {
  std::ifstream in(path);
  if (!in) return error = "cannot open " + path, false;
  std::stringstream text;
  text << in.rdbuf();
  std::unique_ptr<input_format> conllu(input_format::new_conllu_input_format());
  std::string data = text.str();  // the reader keeps a view, not a copy
  conllu->set_text(data);
  sentence s;
  while (conllu->next_sentence(s, error)) out.push_back(s);
  // next_sentence returns false at the end of input and on a parse error alike; the error text
  // tells them apart.
  return error.empty();
}

int train(char** argv) {
  std::string error;
  std::vector<sentence> training, heldout;
  // The held-out file is read only if the training file succeeded, so error describes the first
  // failure.
  if (!read_conllu(argv[2], training, error) || !read_conllu(argv[3], heldout, error)) {
    std::cerr << "udpipe_train: " << error << "\n";
    return 1;
  }
  std::cerr << "udpipe_train: " << training.size() << " training and " << heldout.size()
            << " heldout sentences\n";
  auto start = std::chrono::steady_clock::now();
  // Opening the output truncates an existing model, so it comes after both inputs have been read.
  std::ofstream model(argv[1], std::ios::binary);
  if (!ufal::udpipe::trainer::train("morphodita_parsito", training, heldout, argv[4], argv[5],
                                    argv[6], model, error)) {
    std::cerr << "udpipe_train: " << error << "\n";
    return 1;
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::cerr << "udpipe_train: trained in " << took.count() << " s\n";
  return 0;
}

int evaluate(char** argv) {
  std::unique_ptr<ufal::udpipe::model> model(ufal::udpipe::model::load(argv[1]));
  if (!model) {
    std::cerr << "udpipe_train: cannot load " << argv[1] << "\n";
    return 1;
  }
  std::ifstream test(argv[2]);
  if (!test) {
    std::cerr << "udpipe_train: cannot open " << argv[2] << "\n";
    return 1;
  }
  // The evaluator works on a raw pointer, so model must outlive it. The three defaults are the
  // tokenizer, tagger and parser settings.
  ufal::udpipe::evaluator evaluator(model.get(), ufal::udpipe::evaluator::DEFAULT,
                                    ufal::udpipe::evaluator::DEFAULT,
                                    ufal::udpipe::evaluator::DEFAULT);
  std::string error;
  // Scores go to standard output and messages to standard error, so results can be redirected
  // alone.
  if (!evaluator.evaluate(test, std::cout, error)) {
    std::cerr << "udpipe_train: " << error << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // Eight counts the program name, the mode and six operands.
  if (mode == "train" && argc == 8) return train(argv + 1);
  if (mode == "evaluate" && argc == 4) return evaluate(argv + 1);
  std::cerr << "usage: udpipe_train train MODEL TRAIN HELDOUT TOKENIZER TAGGER PARSER\n"
               "       udpipe_train evaluate MODEL TEST\n";
  // 2 marks wrong usage, 1 a failed run.
  return 2;
}
