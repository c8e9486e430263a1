// Byte-level BPE merging. Each pass merges every non-overlapping occurrence, from the left, of
// the neighbour pair with the lowest rank. Instead of rescanning all pairs in every pass, the
// symbols form a linked list and the ranked pairs wait in a priority queue ordered by rank, then
// position; a pass pops all entries of the lowest rank and only the neighbours of what it merged
// get new entries. Long words thus take O(n log n) instead of O(n^2).

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>

#include "tokeniser/tokeniser.h"

namespace tavik::tokeniser {
namespace {

constexpr std::string_view kEndOfWord = "</w>";
// A word of more than 8,192 bytes is left partly unmerged rather than merged without end.
constexpr int kMaxMergePasses = 8'191;

struct Symbol {
  std::string text;
  int previous;  // -1 at the start
  int next;      // -1 at the end
  bool alive = true;
};

struct Candidate {
  std::int64_t rank;
  int left;  // list position of the pair's first symbol
  bool operator>(const Candidate& other) const {
    return rank != other.rank ? rank > other.rank : left > other.left;
  }
};

class SymbolList {
 public:
  SymbolList(std::vector<std::string>& texts, const TextMap& ranks) : ranks_(ranks) {
    symbols_.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      int position = static_cast<int>(i);
      symbols_.push_back({std::move(texts[i]), position - 1,
                          i + 1 < texts.size() ? position + 1 : -1});
    }
    alive_ = texts.size();
    for (int i = 0; i + 1 < static_cast<int>(symbols_.size()); ++i) enqueue(i);
  }

  void mergeAll() {
    std::vector<int> merged;
    for (int pass = 0; pass < kMaxMergePasses && alive_ > 1; ++pass) {
      while (!queue_.empty() && !current(queue_.top())) queue_.pop();
      if (queue_.empty()) return;  // no neighbour pair is a merge rule
      const std::int64_t rank = queue_.top().rank;
      merged.clear();
      // Equal ranks mean the same pair; the queue yields its occurrences left to right, and one
      // that overlaps an occurrence merged just before is no longer current.
      while (!queue_.empty() && queue_.top().rank == rank) {
        Candidate candidate = queue_.top();
        queue_.pop();
        if (!current(candidate)) continue;
        join(candidate.left);
        merged.push_back(candidate.left);
      }
      for (int position : merged) {
        if (symbols_[position].previous >= 0) enqueue(symbols_[position].previous);
        enqueue(position);
      }
    }
  }

  std::vector<std::string> texts() && {
    std::vector<std::string> result;
    result.reserve(alive_);
    for (int i = 0; i >= 0 && i < static_cast<int>(symbols_.size()); i = symbols_[i].next) {
      result.push_back(std::move(symbols_[i].text));
    }
    return result;
  }

 private:
  std::optional<std::int64_t> rankAt(int left) {
    int right = symbols_[left].next;
    if (right < 0) return std::nullopt;
    key_.assign(symbols_[left].text).append(1, ' ').append(symbols_[right].text);
    auto found = ranks_.find(std::string_view(key_));
    if (found == ranks_.end()) return std::nullopt;
    return found->second;
  }

  void enqueue(int left) {
    if (auto rank = rankAt(left)) queue_.push({*rank, left});
  }

  // Whether the entry still describes the pair at its position: ranks are distinct, so an equal
  // rank means an equal pair.
  bool current(const Candidate& candidate) {
    if (!symbols_[candidate.left].alive) return false;
    auto rank = rankAt(candidate.left);
    return rank && *rank == candidate.rank;
  }

  void join(int left) {
    Symbol& first = symbols_[left];
    Symbol& second = symbols_[first.next];
    first.text += second.text;
    second.alive = false;
    first.next = second.next;
    if (second.next >= 0) symbols_[second.next].previous = left;
    --alive_;
  }

  const TextMap& ranks_;
  std::vector<Symbol> symbols_;
  std::size_t alive_ = 0;
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue_;
  std::string key_;
};

}  // namespace

void Tokeniser::merge(std::vector<std::string>& symbols) const {
  SymbolList list(symbols, ranks);
  list.mergeAll();
  symbols = std::move(list).texts();
}

std::vector<TokenId> Tokeniser::bpe(std::string_view word) const {
  std::vector<std::string> symbols = byteEncode(word);
  if (symbols.empty()) return {};
  symbols.back() += kEndOfWord;
  if (symbols.size() > 1) merge(symbols);
  return ids(symbols);
}

}  // namespace tavik::tokeniser
