// Typing a dictation into a GTK text view: murmex's injector against
// `xdotool type --delay 0` typing the same text, each timed from the start
// until the whole text shows in the view. Two texts of about the same
// length: plain prose, and one full of doubled letters (a key pressed again
// right after its release, which LibreOffice would take for auto-repeat
// without something between the two). Every round types both texts with
// both, the order turned by one each round, after one uncounted warm-up.
//
//   typing_bench [--runs 10]
//
// One line per text says what it measured: the text, its length, its
// repeated keys, the runs of each side, both medians with their ranges, the
// ratio of the medians (target: at most 1.2) beside the median of each
// round's own ratio, and how many runs of each side arrived byte for byte.
// A last line sets the doubled text against the plain one per character for
// each side (target for murmex: about 1, like xdotool's).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "road/x_session.h"
#include "text_injector/injector.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using murmex::test::gtk_app;

const std::string kPlain =
    "Thanks for the notes from this morning. I moved the review to Thursday at ten, added the budget "
    "figures you asked for, and sent the draft to Maria. Could you check the second section and tell "
    "me if anything is missing before lunch?";

const std::string kDoubled =
    "Bookkeeper committee will assess balloon, coffee, toffee; we succeed, address all, possess goodwill. "
    "Tell Bobby: Mississippi woodcutters see three sheep, a millennium of goodwill, Jeff's green tree, cool apples, "
    "sweet beer too.";

// Characters typed right after the same character: each is a key pressed
// again right after its release.
size_t repeats(const std::string& text) {
  size_t n = 0;
  for (size_t i = 1; i < text.size(); ++i) n += text[i] == text[i - 1];
  return n;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Side {
  std::vector<double> ms;
  int exact = 0;
};

struct Text {
  const char* kind;
  const std::string& text;
  Side ours, theirs;
};

// Each round types every text with each side, the four in an order that
// turns by one every round, so load changes fall on all of them alike.
bool measure(std::vector<Text>& texts, int runs) {
  murmex::test::TestWindow window;
  if (!window.focus(window.view())) return false;
  auto time_one = [&](const std::string& text, Side* side, bool ours) {
    auto lands = [&] { return window.view_text() == text; };
    window.clear();
    murmex::test::spin(100ms);
    const auto start = Clock::now();
    if (ours) {
      murmex::test::run_with_loop([&] { murmex::text_injector::insert_text(text); }, lands, 10s);
    } else {
      murmex::test::run_program({"xdotool", "type", "--delay", "0", text});
      gtk_app()->iterate_until(lands, 10s);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!side) return;
    side->ms.push_back(ms);
    side->exact += lands();
  };
  const size_t turns = texts.size() * 2;
  for (size_t t = 0; t < turns; ++t) time_one(texts[t / 2].text, nullptr, t % 2);  // warm-up
  for (int round = 0; round < runs; ++round)
    for (size_t k = 0; k < turns; ++k) {
      const size_t t = (k + static_cast<size_t>(round)) % turns;
      Text& x = texts[t / 2];
      time_one(x.text, t % 2 ? &x.ours : &x.theirs, t % 2);
    }
  return true;
}

void report(const Text& x, int runs) {
  const auto [our_min, our_max] = std::minmax_element(x.ours.ms.begin(), x.ours.ms.end());
  const auto [their_min, their_max] = std::minmax_element(x.theirs.ms.begin(), x.theirs.ms.end());
  std::vector<double> paired;
  for (size_t i = 0; i < x.ours.ms.size(); ++i) paired.push_back(x.ours.ms[i] / x.theirs.ms[i]);
  std::printf(
      "%-7s text, %zu chars, %zu repeated keys, %d runs each: murmex median %.1f ms (%.1f-%.1f), "
      "xdotool median %.1f ms (%.1f-%.1f), ratio %.2f (median of the rounds' own ratios %.2f); "
      "byte-exact murmex %d/%d, xdotool %d/%d\n",
      x.kind, x.text.size(), repeats(x.text), runs, median(x.ours.ms), *our_min, *our_max, median(x.theirs.ms),
      *their_min, *their_max, median(x.ours.ms) / median(x.theirs.ms), median(paired), x.ours.exact, runs,
      x.theirs.exact, runs);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: typing_bench [--runs N]\n");
      return 2;
    }
  }
  if (runs < 1 || runs > 1000) {
    std::fprintf(stderr, "--runs takes 1 to 1000\n");
    return 2;
  }
  murmex::test::XSession session;
  session.SetUp();
  if (!murmex::test::has_display() || !gtk_app()) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  std::printf("load average before: %s\n", load_average().c_str());
  std::printf(
      "typing into a GTK text view, murmex against `xdotool type --delay 0`, both texts with both in every round "
      "(the order turned by one each round, one warm-up round uncounted), each timed until the whole text shows; "
      "ratio = murmex median / xdotool median (target <= 1.2, the doubled text's about the plain one's)\n");
  std::vector<Text> texts = {{"plain", kPlain, {}, {}}, {"doubled", kDoubled, {}, {}}};
  int status = 0;
  if (measure(texts, runs)) {
    for (const Text& x : texts) report(x, runs);
    auto per_char = [](const Side& side, const std::string& text) { return median(side.ms) / double(text.size()); };
    std::printf("doubled text against plain text, median time per char: murmex %.2f, xdotool %.2f\n",
                per_char(texts[1].ours, kDoubled) / per_char(texts[0].ours, kPlain),
                per_char(texts[1].theirs, kDoubled) / per_char(texts[0].theirs, kPlain));
  } else {
    std::fprintf(stderr, "the window did not get the focus\n");
    status = 1;
  }
  std::printf("load average after: %s\n", load_average().c_str());
  session.TearDown();
  return status;
}
