#pragma once
// How much of a known text a recognizer read: shared by the text recognition
// tests and the window context benchmark.
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace murmex::test {

// Words as a reader would compare them: surrounding punctuation dropped.
inline std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  const std::string punct = ".,;:!?()\"'";
  while (in >> w) {
    while (!w.empty() && punct.find(w.front()) != std::string::npos) w.erase(w.begin());
    while (!w.empty() && punct.find(w.back()) != std::string::npos) w.pop_back();
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

// Share of the expected words found in the recognized text (each found once).
inline double word_recall(const std::string& recognized, const std::string& expected) {
  std::map<std::string, int> seen;
  for (auto& w : words_of(recognized)) ++seen[w];
  auto truth = words_of(expected);
  int hit = 0;
  for (auto& w : truth)
    if (auto it = seen.find(w); it != seen.end() && it->second > 0) {
      --it->second;
      ++hit;
    }
  return truth.empty() ? 0 : double(hit) / double(truth.size());
}

}  // namespace murmex::test
