// murmex_fuzz TARGET [--runs N] [--seed S] [SEED_FILE...]
//
// Feeds TARGET (settings, ipc or csv) N inputs made by mutating seed inputs at
// random (reproducible with --seed). A crash, a sanitizer report or a broken
// invariant ends the run with the offending input saved as fuzz-crash-TARGET.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/all.h"
#include "commands/dictionary.h"
#include "commands/registry.h"
#include "correction_learning/hotwords.h"
#include "history/sqlite.h"
#include "state/settings_file.h"
#include "state/settings_json.h"
#include "utils/json_input.h"

namespace {

using namespace murmex;

std::string g_current;  // the input under test, saved on failure
std::string g_target;

void save_and_abort(const char* why) {
  std::string name = "fuzz-crash-" + g_target;
  std::ofstream(name, std::ios::binary) << g_current;
  std::fprintf(stderr, "murmex_fuzz: %s; input saved as %s (%zu bytes)\n", why, name.c_str(), g_current.size());
  std::abort();
}

void check(bool ok, const char* why) {
  if (!ok) save_and_abort(why);
}

// ---- Targets ----------------------------------------------------------------------

void fuzz_settings(const std::string& text) {
  auto parsed = parse_settings_text(text);
  if (!parsed) return;
  // However much of the file did not read, the notice names a few.
  check(parsed->reset.size() <= kNamedResets && reset_summary(*parsed).size() <= 4096, "the notice grows with the file");
  // What was accepted is written and read back to the same record.
  std::string written = to_pretty_json(parsed->settings);
  auto again = parse_settings_text(written);
  check(again.has_value(), "a written settings record does not read back");
  check(to_pretty_json(again->settings) == written, "a settings record changes on a second read");
}

void fuzz_ipc(const std::string& line) {
  auto input = json_input::parse<nlohmann::ordered_json>(line);
  if (!input || !input->is_object()) return;
  auto cmd = input->find("cmd");
  if (cmd == input->end() || !cmd->is_string()) return;
  const commands::Command* command = commands::find_command(cmd->get<std::string>());
  if (!command) return;
  auto args = input->contains("args") ? (*input)["args"] : nlohmann::ordered_json::object();
  (void)commands::validate_args(*command, args);
}

void fuzz_csv(const std::string& csv) {
  // The import's text arrives as a JSON string: always valid UTF-8.
  if (!history::sql::valid_utf8(csv)) return;
  std::vector<DictionaryEntry> entries;
  auto result = merge_dictionary_csv(entries, csv, 0);
  // Every entry came from an imported row (a row may also add to an earlier one).
  check(entries.size() <= result.imported, "more entries than imported rows");
  // Saved as the settings text and read back: exactly the same entries.
  std::vector<HotwordEntry> hot;
  for (const auto& e : entries) {
    auto h = HotwordEntry::create(e.term, e.aliases, e.frequency, e.source);
    check(h.has_value(), "an imported entry is not a valid entry");
    hot.push_back(std::move(*h));
  }
  auto back = parse_custom_hotword_entries(serialize_custom_hotword_entries(hot));
  check(back.size() == hot.size(), "the dictionary text reads back a different number of entries");
  for (size_t i = 0; i < back.size(); ++i) {
    check(back[i].term == hot[i].term, "a term changes on the way through the dictionary text");
    check(back[i].aliases == hot[i].aliases, "an alias changes on the way through the dictionary text");
  }
  // A second import of the same file adds nothing.
  auto second = merge_dictionary_csv(entries, csv, 1);
  check(second.imported == 0, "a second import of the same file adds again");
}

// ---- Seeds and mutation ---------------------------------------------------------------

std::vector<std::string> builtin_seeds(const std::string& target) {
  if (target == "settings")
    return {"{}", "null",
            R"({"theme_mode":"dark","cloud_polish_configs":{"openai":{"provider_type":"openai","api_key":"k"}}})",
            R"({"cloud_stt":{"enabled":true,"provider_type":"volcengine","api_key":"k","app_id":"a"}})",
            R"({"cloud_polish":{"enabled":true,"provider_type":"anthropic","api_key":"k","base_url":"","model":"m"}})",
            R"({"shortcut_profiles":[{"hotkey":"Ctrl+A","action":{"Record":{"polish_template_id":"x"}}},{"hotkey":"B"}]})",
            R"({"recording_mode":"Toggle","hotkey":"Alt+D","model":"nope","shortcut_profiles":{"riff":{"hotkey":"F9"}}})",
            R"({"custom_polish_templates":[{"id":"a","name":"n","prompt":"p"}],"idle_unload_minutes":5})"};
  if (target == "ipc")
    return {R"({"cmd":"get_platform"})",
            R"({"cmd":"update_settings","args":{"key":"theme_mode","value":"dark"}})",
            R"({"cmd":"get_transcription_history","args":{"filter":{"limit":10,"search":"a"}}})",
            R"({"cmd":"update_pill_position","args":{"x":1.5,"y":-3}})",
            R"({"cmd":"import_custom_dictionary_csv","args":{"csvContent":"a,b"}})",
            R"({"cmd":"get_log_content","args":{"lines":20}})"};
  return {"term,alias\nGitHub,git hub\n", "heard,write\nchat gpt,ChatGPT\n",
          "\"Smith, Jones\",\"a,b\",\"x|y\",\"p->q\"\n", "Go | golang; Rust\r\nfoo,\"say \"\"hi\"\"\"\n",
          "\xe5\x8c\x97\xe4\xba\xac,bei jing\n\xef\xbc\x8c,\xef\xbc\x9b\n"};
}

const char* const kTokens[] = {"{", "}", "[", "]", "\"", ",", ":", "\\", "\\u0000", "null", "true", "-1",
                               "1e999", "18446744073709551616", "\"api_key\"", "\n", "\r\n", "|", "->", "\"\"",
                               "\xef\xbc\x8c", "\xe2\x86\x92", "\xc3", ";", " "};

std::string mutate(std::string s, const std::vector<std::string>& pool, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  const int rounds = 1 + static_cast<int>(pick(4));
  for (int r = 0; r < rounds; ++r) {
    switch (pick(7)) {
      case 0:  // flip a byte
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // insert a random byte
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), static_cast<char>(rng()));
        break;
      case 2:  // delete a range
        if (!s.empty()) {
          size_t at = pick(s.size());
          s.erase(at, 1 + pick(std::min<size_t>(16, s.size() - at)));
        }
        break;
      case 3:  // duplicate a range
        if (!s.empty()) {
          size_t at = pick(s.size());
          std::string piece = s.substr(at, 1 + pick(32));
          s.insert(pick(s.size() + 1), piece);
        }
        break;
      case 4:  // insert a token
        s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]);
        break;
      case 5:  // splice with another input
        if (!pool.empty()) {
          const std::string& other = pool[pick(pool.size())];
          s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
        }
        break;
      default:  // nest deeply now and then
        if (pick(64) == 0) {
          size_t depth = 1 + pick(2000);
          s.insert(pick(s.size() + 1), std::string(depth, pick(2) ? '[' : '{'));
        }
        break;
    }
  }
  if (s.size() > 64 * 1024) s.resize(64 * 1024);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: murmex_fuzz settings|ipc|csv [--runs N] [--seed S] [SEED_FILE...]\n");
    return 2;
  }
  g_target = argv[1];
  std::function<void(const std::string&)> target;
  if (g_target == "settings") target = fuzz_settings;
  if (g_target == "ipc") {
    commands::register_all();
    target = fuzz_ipc;
  }
  if (g_target == "csv") target = fuzz_csv;
  if (!target) {
    std::fprintf(stderr, "unknown target %s\n", argv[1]);
    return 2;
  }
  uint64_t runs = 1'000'000, seed = 1;
  std::vector<std::string> pool = builtin_seeds(g_target);
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::ifstream in(argv[i], std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      if (in) pool.push_back(text.str());
    }
  }
  std::mt19937_64 rng(seed);
  const size_t seeds = pool.size();
  for (uint64_t n = 0; n < runs; ++n) {
    const std::string& base = pool[static_cast<size_t>(rng() % pool.size())];
    g_current = n < seeds ? pool[n] : mutate(base, pool, rng);
    target(g_current);
    // Keep some mutants so inputs drift further from the seeds; the pool stays small.
    if (rng() % 16 == 0) {
      if (pool.size() < seeds + 256)
        pool.push_back(g_current);
      else
        pool[seeds + static_cast<size_t>(rng() % 256)] = g_current;
    }
    if ((n + 1) % 100'000 == 0) std::fprintf(stderr, "murmex_fuzz %s: %llu inputs\n", g_target.c_str(),
                                             static_cast<unsigned long long>(n + 1));
  }
  std::printf("murmex_fuzz %s: %llu inputs, seed %llu, no failure\n", g_target.c_str(),
              static_cast<unsigned long long>(runs), static_cast<unsigned long long>(seed));
  return 0;
}
