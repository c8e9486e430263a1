// tokenise DIR: reads prompts from stdin, one per line-feed terminated line (a carriage return
// before the line feed belongs to the prompt), and prints the 77 token ids of each as one line
// of comma-separated numbers. DIR is a model folder or any folder holding the merges file.

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "tokeniser/tokeniser.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tokenise DIR < prompts\n");
    return 2;
  }
  try {
    const tavik::tokeniser::Tokeniser tokeniser(argv[1]);
    std::string prompt;
    std::string line;
    while (std::getline(std::cin, prompt)) {
      line.clear();
      for (tavik::tokeniser::TokenId id : tokeniser.encode(prompt)) {
        if (!line.empty()) line += ',';
        line += std::to_string(id);
      }
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
    if (std::fflush(stdout) != 0) {
      std::perror("tokenise: writing the ids");
      return 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tokenise: %s\n", error.what());
    return 1;
  }
  return 0;
}
