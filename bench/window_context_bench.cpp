// Window context: capture + text recognition of a focused 1280x800 window of
// prose and identifiers, the text of which is known.
//
// Prints, in one run:
//  - the headline, like for like: murmex's capture + recognition of the whole
//    window with its warm recognizer against a bare X capture (XGetImage of
//    the focused window) read by a warm tesseract doing the same work (the
//    same grey image and options, one OpenMP thread), taking turns in one
//    process; ratio = the median of our time / the bare time per round;
//    then, for reference, the same against tesseract with its defaults;
//  - page-segmentation modes x OpenMP thread limits (a limit is read once
//    when the OpenMP runtime loads: a child process per cell, the cells
//    taking turns), with the time and the share of the window's words read
//    back correctly;
//  - preprocessing and engine options at the chosen mode, also in turns;
//  - the process footprint (RSS, PSS) after 2 and after 20 captures.
// Needs an X display with a window manager (xvfb-run + openbox).
//
//   window_context_bench [--quick | --footprint]
// MURMEX_BENCH_SMAPS=1 also lists the mappings holding over 2 MB after the
// captures (per-thread malloc heaps show as 64 MB-aligned anonymous ones).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <omp.h>
#include <sys/resource.h>
#include <tesseract/baseapi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "sensors/window_context_capture.h"
#include "support/word_recall.h"
#include "utils/runtime.h"
#include "utils/x11_threads.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the window shows: a few hundred words of notes, names and identifiers.
constexpr const char* kWindowText =
    "Release checklist for the March deployment\n"
    "\n"
    "Before Thursday we need to migrate the PostgreSQL replica in Frankfurt and deploy the new Kubernetes "
    "operator to the staging cluster. Maria reviewed the GitHub pull request yesterday evening and asked for "
    "two changes: the retry budget should come from the config file, and the health check must not block the "
    "event loop while the database is busy.\n"
    "\n"
    "Daniel will update the Grafana dashboards so that latency, error rate and queue depth are shown side by "
    "side. The alert thresholds stay as they are for now; we will revisit them after a week of real traffic. "
    "Please keep the runbook in the wiki current, because the night shift depends on it when something breaks "
    "at three in the morning.\n"
    "\n"
    "Open questions from the planning meeting:\n"
    "1. Should the billing service move to the shared message broker, or keep its own queue until summer?\n"
    "2. Who owns the TypeScript client library now that Jonathan has joined the platform team?\n"
    "3. Can we drop support for the legacy export format, which only three customers still use?\n"
    "\n"
    "Notes on performance: the search endpoint answered in 180 milliseconds on average last month, but the "
    "slowest requests took almost four seconds. Most of that time was spent waiting for a lock in the session "
    "store. Elena suggested splitting the store by tenant, which would also make backups smaller and faster. "
    "We agreed to measure first and change the design only if the profile confirms the lock is the problem.\n"
    "\n"
    "Customer feedback this week was mostly positive. People like the new onboarding flow and the clearer "
    "invoices, although several asked for a dark theme and for keyboard shortcuts in the editor. Support "
    "closed 142 tickets, and the average first reply came within two hours.\n"
    "\n"
    "Next steps: schedule the migration window with the database team, send the release notes to Stockholm "
    "and Toronto for translation, and book a short review with Priya on Monday morning.";

using murmex::test::words_of;

// The start of the window's text, as much as a bundle keeps (blank lines
// dropped, cut at a word boundary).
std::string text_prefix(size_t chars) {
  std::string t;
  for (const char* c = kWindowText; *c; ++c)
    if (!(*c == '\n' && !t.empty() && t.back() == '\n')) t += *c;
  if (t.size() <= chars) return t;
  t.resize(chars);
  return t.substr(0, t.find_last_of(" \n"));
}

double word_recall(const std::string& recognized, const std::string& expected = kWindowText) {
  return murmex::test::word_recall(recognized, expected);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ---- The window ---------------------------------------------------------------

void pump_for(std::chrono::milliseconds d) {
  auto end = Clock::now() + d;
  while (Clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
}

// A focused 1280x800 editor-like window (a wrapped text view), light or dark.
GtkWidget* show_window(bool dark) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "release-notes.md - Editor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 16);
  gtk_text_view_set_top_margin(GTK_TEXT_VIEW(view), 12);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), kWindowText, -1);
  if (dark) {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "textview, textview text { background-color: #1e1e1e; color: #d4d4d4; }",
                                    -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(view), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  auto deadline = Clock::now() + 10s;
  while (!gtk_window_is_active(GTK_WINDOW(window)) && Clock::now() < deadline) {
    pump_for(50ms);
    if (GdkWindow* gdk = gtk_widget_get_window(window)) gdk_window_focus(gdk, GDK_CURRENT_TIME);
  }
  pump_for(400ms);
  if (!gtk_window_is_active(GTK_WINDOW(window))) {
    gtk_widget_destroy(window);
    return nullptr;
  }
  return window;
}

bool save_image(const murmex::RgbaImage& img, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  uint32_t wh[2] = {img.width, img.height};
  out.write(reinterpret_cast<const char*>(wh), sizeof wh);
  out.write(reinterpret_cast<const char*>(img.pixels.data()), std::streamsize(img.pixels.size()));
  return bool(out);
}

bool load_image(const std::string& path, murmex::RgbaImage& img) {
  std::ifstream in(path, std::ios::binary);
  uint32_t wh[2] = {};
  if (!in.read(reinterpret_cast<char*>(wh), sizeof wh)) return false;
  img.width = wh[0];
  img.height = wh[1];
  img.pixels.resize(size_t(wh[0]) * wh[1] * 4);
  return bool(in.read(reinterpret_cast<char*>(img.pixels.data()), std::streamsize(img.pixels.size())));
}

// ---- Child: one configuration on a saved image ---------------------------------

struct Variant {
  int psm = 3;
  // rgba | gray | light (gray, dark windows inverted) | half | x1.5 (gray,
  // scaled)
  std::string prep = "rgba";
  bool invert = true;         // tesseract's retry of weak lines as light-on-dark
  bool fresh = false;         // a new engine for every call (the baseline)
};

// Bytes per pixel and the pixels handed to tesseract.
struct Prepared {
  std::vector<uint8_t> pixels;
  int width = 0, height = 0, bpp = 4;
};

Prepared prepare(const murmex::RgbaImage& img, const std::string& prep) {
  Prepared p;
  if (prep == "rgba") {
    p.pixels = img.pixels;
    p.width = int(img.width);
    p.height = int(img.height);
    return p;
  }
  std::vector<uint8_t> gray(size_t(img.width) * img.height);
  for (size_t i = 0; i < gray.size(); ++i) {
    const uint8_t* px = &img.pixels[i * 4];
    gray[i] = uint8_t((px[0] * 77 + px[1] * 150 + px[2] * 29) >> 8);
  }
  p.bpp = 1;
  if (prep == "light") {
    uint64_t sum = 0;
    for (auto g : gray) sum += g;
    if (sum < uint64_t(gray.size()) * 128)
      for (auto& g : gray) g = uint8_t(255 - g);
  }
  double scale = prep == "half" ? 0.5 : prep == "x1.5" ? 1.5 : 1.0;
  if (scale == 1.0) {
    p.pixels = std::move(gray);
    p.width = int(img.width);
    p.height = int(img.height);
    return p;
  }
  p.width = int(img.width * scale);
  p.height = int(img.height * scale);
  p.pixels.resize(size_t(p.width) * p.height);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      // Bilinear sample.
      double sx = (x + 0.5) / scale - 0.5, sy = (y + 0.5) / scale - 0.5;
      int x0 = std::clamp(int(sx), 0, int(img.width) - 1), y0 = std::clamp(int(sy), 0, int(img.height) - 1);
      int x1 = std::min(x0 + 1, int(img.width) - 1), y1 = std::min(y0 + 1, int(img.height) - 1);
      double fx = std::clamp(sx - x0, 0.0, 1.0), fy = std::clamp(sy - y0, 0.0, 1.0);
      auto g = [&](int xx, int yy) { return double(gray[size_t(yy) * img.width + xx]); };
      double v = (g(x0, y0) * (1 - fx) + g(x1, y0) * fx) * (1 - fy) + (g(x0, y1) * (1 - fx) + g(x1, y1) * fx) * fy;
      p.pixels[size_t(y) * p.width + x] = uint8_t(std::clamp(v + 0.5, 0.0, 255.0));
    }
  return p;
}

std::unique_ptr<tesseract::TessBaseAPI> start_engine(const Variant& v) {
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  if (api->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) return nullptr;
  api->SetPageSegMode(tesseract::PageSegMode(v.psm));
  if (!v.invert) api->SetVariable("tessedit_do_invert", "0");
  return api;
}

std::string read_pixels(tesseract::TessBaseAPI& api, const uint8_t* pixels, int width, int height, int bpp,
                        int stride, int dpi) {
  api.SetImage(pixels, width, height, bpp, stride);
  api.SetSourceResolution(dpi);
  char* raw = api.GetUTF8Text();
  std::string text = raw ? raw : "";
  delete[] raw;
  api.Clear();
  return text;
}

std::string recognize_with(tesseract::TessBaseAPI& api, const Prepared& p, int dpi) {
  return read_pixels(api, p.pixels.data(), p.width, p.height, p.bpp, p.width * p.bpp, dpi);
}

// Prints "<ms> <cpu_ms> <recall>" (medians over the timed runs).
int run_child(const std::string& image_path, const Variant& v, int runs) {
  murmex::RgbaImage img;
  if (!load_image(image_path, img)) return 2;
  Prepared p = prepare(img, v.prep);
  int dpi = v.prep == "half" ? 48 : v.prep == "x1.5" ? 144 : 96;
  std::unique_ptr<tesseract::TessBaseAPI> warm;
  if (!v.fresh) {
    warm = start_engine(v);
    if (!warm) return 3;
    (void)recognize_with(*warm, p, dpi);
  }
  std::vector<double> ms, cpu;
  std::string text;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    double c0 = cpu_seconds();
    if (v.fresh) {
      auto api = start_engine(v);
      if (!api) return 3;
      text = recognize_with(*api, p, dpi);
      api->End();
    } else {
      text = recognize_with(*warm, p, dpi);
    }
    cpu.push_back((cpu_seconds() - c0) * 1000);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("%.1f %.1f %.4f\n", median(ms), median(cpu), word_recall(text));
  return 0;
}

// The headline in one process: our capture + recognition of the focused
// window (whole window, warm recognizer) against a bare capture read by a
// warm tesseract doing the same work (the same grey dark-on-light image, page
// layout, no retry of weak lines inverted, one OpenMP thread), taking turns
// round after round. With `defaults` the bare side is tesseract with its
// defaults instead (the colour image, the retry, OpenMP's threads), for
// reference. Prints
// "<our ms> <bare ms> <median of per-round ratios> <our recall> <bare recall>".
int run_headline(int rounds, bool defaults) {
  auto deps = murmex::default_window_capture_deps();
  deps.make_recognizer = []() -> std::expected<std::unique_ptr<murmex::TextRecognizer>, std::string> {
    return murmex::warm_text_recognizer(0);
  };
  Display* display = XOpenDisplay(nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  auto equal = start_engine(Variant{3, "light", false, false});
  auto stock = start_engine(Variant{3, "rgba", true, false});
  if (!display || !equal || !stock) return 2;
  auto ours = [&] {
    auto bundle = murmex::capture_window_context_blocking(deps);
    return bundle ? bundle->visible_text : std::string();
  };
  // The window manager's active window (the input focus may sit on a
  // toolkit's input-only child).
  const Atom active_atom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  auto bare = [&](bool same_work) {
    Window focus = 0;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), active_atom, 0, 1, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success &&
        data && count == 1)
      focus = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    XWindowAttributes a{};
    if (!focus || !XGetWindowAttributes(display, focus, &a)) return std::string();
    XImage* image = XGetImage(display, focus, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!image) return std::string();
    std::string text;
    if (same_work && image->bits_per_pixel == 32) {
      // Luma of the BGRx pixels, dark text on a light ground.
      std::vector<uint8_t> gray(size_t(image->width) * image->height);
      uint64_t sum = 0;
      for (int y = 0; y < image->height; ++y) {
        const auto* px = reinterpret_cast<const uint8_t*>(image->data) + size_t(y) * image->bytes_per_line;
        uint8_t* out = &gray[size_t(y) * image->width];
        for (int x = 0; x < image->width; ++x, px += 4) {
          out[x] = uint8_t((px[2] * 77u + px[1] * 150u + px[0] * 29u) >> 8);
          sum += out[x];
        }
      }
      if (sum < uint64_t(gray.size()) * 128)
        for (auto& g : gray) g = uint8_t(255 - g);
      const int levels = omp_get_max_active_levels();
      omp_set_max_active_levels(0);  // one OpenMP thread
      text = read_pixels(*equal, gray.data(), image->width, image->height, 1, image->width, 96);
      omp_set_max_active_levels(levels);
    } else if (!same_work) {
      text = read_pixels(*stock, reinterpret_cast<const uint8_t*>(image->data), image->width, image->height,
                         image->bits_per_pixel / 8, image->bytes_per_line, 96);
    }
    XDestroyImage(image);
    return text;
  };
  (void)ours();  // warm both
  (void)bare(!defaults);
  std::vector<double> ours_ms, bare_ms, ratios;
  std::string ours_text, bare_text;
  for (int round = 0; round < rounds; ++round) {
    double t[2] = {};
    for (int k = 0; k < 2; ++k) {
      const int side = (round + k) % 2;
      auto start = Clock::now();
      (side == 0 ? ours_text : bare_text) = side == 0 ? ours() : bare(!defaults);
      t[side] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    ours_ms.push_back(t[0]);
    bare_ms.push_back(t[1]);
    ratios.push_back(t[0] / t[1]);
  }
  XCloseDisplay(display);
  // A bundle keeps the first 800 characters of what was read.
  std::printf("%.1f %.1f %.3f %.4f %.4f\n", median(ours_ms), median(bare_ms), median(ratios),
              word_recall(ours_text, text_prefix(murmex::kVisibleTextLimit)), word_recall(bare_text));
  return 0;
}

// The option rows in one process, timed in turns (round after
// round) so that every row sees the same machine load. Prints one line per
// row: "<row>|<median ms>|<median cpu ms>|<recall>".
int run_rounds(const std::string& light_path, const std::string& dark_path, int rounds) {
  murmex::RgbaImage light, dark;
  if (!load_image(light_path, light)) return 2;
  bool have_dark = load_image(dark_path, dark);
  struct Row {
    std::string name;
    std::function<std::string()> read;
    std::string expected;
    std::vector<double> ms, cpu;
    std::string text;
  };
  std::vector<Row> rows;
  std::vector<std::shared_ptr<tesseract::TessBaseAPI>> engines;
  auto add_raw = [&](std::string name, const murmex::RgbaImage& img, Variant v) {
    auto engine = std::shared_ptr<tesseract::TessBaseAPI>(start_engine(v));
    if (!engine) return;
    auto prepared = std::make_shared<Prepared>(prepare(img, v.prep));
    int dpi = v.prep == "half" ? 48 : v.prep == "x1.5" ? 144 : 96;
    rows.push_back({std::move(name), [engine, prepared, dpi] { return recognize_with(*engine, *prepared, dpi); },
                    kWindowText, {}, {}, {}});
  };
  auto add_murmex = [&](std::string name, const murmex::RgbaImage& img, size_t enough) {
    auto made = murmex::create_text_recognizer({murmex::kWindowTextLayout, enough});
    if (!made) return;
    std::shared_ptr<murmex::TextRecognizer> recognizer(std::move(*made));
    rows.push_back({std::move(name),
                    [recognizer, &img] {
                      auto r = recognizer->recognize(img);
                      return r ? r->text : std::string();
                    },
                    enough ? text_prefix(enough) : std::string(kWindowText), {}, {}, {}});
  };
  add_raw("light, rgba, invert retry", light, {3, "rgba", true, false});
  add_raw("light, gray, invert retry", light, {3, "gray", true, false});
  add_raw("light, gray, no retry", light, {3, "light", false, false});
  add_raw("light, gray half size", light, {3, "half", false, false});
  add_raw("light, gray 1.5x size", light, {3, "x1.5", false, false});
  if (have_dark) {
    add_raw("dark, rgba, invert retry", dark, {3, "rgba", true, false});
    add_raw("dark, gray, no retry", dark, {3, "gray", false, false});
    add_raw("dark, gray inverted, no retry", dark, {3, "light", false, false});
  }
  add_murmex("light, murmex recognizer, whole window", light, 0);
  add_murmex("light, murmex, stop at 800 chars (*)", light, murmex::kVisibleTextLimit);
  if (have_dark) add_murmex("dark, murmex, stop at 800 chars (*)", dark, murmex::kVisibleTextLimit);
  for (auto& row : rows) (void)row.read();  // warm
  for (int round = 0; round < rounds; ++round)
    for (auto& row : rows) {
      auto start = Clock::now();
      double c0 = cpu_seconds();
      row.text = row.read();
      row.cpu.push_back((cpu_seconds() - c0) * 1000);
      row.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  for (auto& row : rows)
    std::printf("%s|%.1f|%.1f|%.4f\n", row.name.c_str(), median(row.ms), median(row.cpu),
                word_recall(row.text, row.expected));
  return 0;
}

// Runs a --rounds child under an OpenMP thread limit and prints its rows.
void print_rounds(const std::string& light_path, const std::string& dark_path, int rounds, int omp_limit) {
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return;
  std::string cmd = "env OMP_THREAD_LIMIT=" + std::to_string(omp_limit) + " '" + exe + "' --rounds '" + light_path +
                    "' '" + dark_path + "' " + std::to_string(rounds);
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    char name[256] = {};
    double ms = 0, cpu = 0, recall = 0;
    if (std::sscanf(line, "%255[^|]|%lf|%lf|%lf", name, &ms, &cpu, &recall) == 4)
      std::printf("  %-40s %7.0f (%5.0f) / %.3f\n", name, ms, cpu, recall);
  }
  pclose(pipe);
  std::fflush(stdout);
}

struct ChildResult {
  bool ok = false;
  double ms = 0, cpu_ms = 0, recall = 0;
};

// A child that takes longer than this is reported as such.
constexpr int kChildTimeoutS = 90;

ChildResult spawn_child(const std::string& image_path, const Variant& v, int omp_limit, int runs) {
  char exe[4096] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string cmd = "timeout " + std::to_string(kChildTimeoutS) + " env " +
                    (omp_limit > 0 ? "OMP_THREAD_LIMIT=" + std::to_string(omp_limit) : "-u OMP_THREAD_LIMIT") + " ";
  cmd += std::string("'") + exe + "' --child '" + image_path + "' " + std::to_string(v.psm) + " " + v.prep + " " +
         (v.invert ? "1" : "0") + " " + (v.fresh ? "1" : "0") + " " + std::to_string(runs);
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return {};
  ChildResult r;
  r.ok = std::fscanf(pipe, "%lf %lf %lf", &r.ms, &r.cpu_ms, &r.recall) == 3;
  if (pclose(pipe) != 0) r.ok = false;
  return r;
}

// ---- Memory ------------------------------------------------------------------

struct Footprint {
  double rss_mb = 0, pss_mb = 0, heap_mb = 0;
};

Footprint footprint() {
  Footprint f;
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    double kb = 0;
    if (std::sscanf(line.c_str(), "Rss: %lf kB", &kb) == 1) f.rss_mb = kb / 1024;
    if (std::sscanf(line.c_str(), "Pss: %lf kB", &kb) == 1) f.pss_mb = kb / 1024;
  }
  struct mallinfo2 mi = mallinfo2();
  f.heap_mb = double(mi.uordblks + mi.hblkhd) / (1024 * 1024);
  return f;
}

}  // namespace

// Captures + recognitions as dictations make them (the session's coroutine,
// recognition on the runtime's blocking pool); the footprint after a few
// counts, and the growth from the 2nd to the last. `engine_per_capture`
// starts and drops an engine for every capture instead of the warm one.
int run_memory(int count, bool engine_per_capture) {
  std::printf("%s\n%8s %9s %9s %9s\n",
              engine_per_capture ? "an engine started per capture" : "murmex (warm engine)",
              "captures", "RSS MB", "PSS MB", "heap MB");
  Footprint at2;
  for (int i = 1; i <= count; ++i) {
    auto deps = murmex::default_window_capture_deps();
    if (engine_per_capture)
      deps.make_recognizer = [] { return murmex::create_text_recognizer({murmex::kWindowTextLayout, 0}); };
    auto bundle = boost::asio::co_spawn(murmex::rt::io(), murmex::capture_window_context(std::move(deps)),
                                        boost::asio::use_future)
                      .get();
    if (!bundle) {
      std::printf("capture %d gave no bundle\n", i);
      return 1;
    }
    if (i == 1 || i == 2 || i == 5 || i == 10 || i == count) {
      auto f = footprint();
      if (i == 2) at2 = f;
      std::printf("%8d %9.1f %9.1f %9.1f\n", i, f.rss_mb, f.pss_mb, f.heap_mb);
    }
  }
  if (std::getenv("MURMEX_BENCH_SMAPS")) {
    std::ifstream in("/proc/self/smaps");
    std::string line, head;
    while (std::getline(in, line)) {
      if (!line.empty() && std::isxdigit(line[0]) && line.find('-') < 16) head = line;
      double kb = 0;
      if (std::sscanf(line.c_str(), "Rss: %lf kB", &kb) == 1 && kb > 2048) std::printf("%8.0f kB %s\n", kb, head.c_str());
    }
  }
  auto last = footprint();
  std::printf("growth 2 -> %d: RSS %+.1f MB, PSS %+.1f MB\n", count, last.rss_mb - at2.rss_mb,
              last.pss_mb - at2.pss_mb);
  return 0;
}

int main(int argc, char** argv) {
  murmex::init_xlib_threads();
  if (argc >= 5 && std::strcmp(argv[1], "--rounds") == 0) return run_rounds(argv[2], argv[3], std::atoi(argv[4]));
  if (argc >= 3 && std::strcmp(argv[1], "--headline") == 0)
    return run_headline(std::max(1, std::atoi(argv[2])), argc > 3 && std::strcmp(argv[3], "defaults") == 0);
  if (argc >= 3 && std::strcmp(argv[1], "--memory") == 0)
    return run_memory(std::atoi(argv[2]), argc > 3 && std::strcmp(argv[3], "per-capture") == 0);
  if (argc >= 8 && std::strcmp(argv[1], "--child") == 0) {
    Variant v{std::atoi(argv[3]), argv[4], std::strcmp(argv[5], "1") == 0, std::strcmp(argv[6], "1") == 0};
    return run_child(argv[2], v, std::atoi(argv[7]));
  }
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  bool footprint_only = argc > 1 && std::strcmp(argv[1], "--footprint") == 0;

  const char* display = std::getenv("DISPLAY");
  if (!display || !*display || !gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "needs an X display with a window manager (xvfb-run + openbox)\n");
    return 1;
  }
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("load average at start: %.2f %.2f %.2f, %u cores\n", load[0], load[1], load[2],
              std::thread::hardware_concurrency());

  // The dark variant first, saved for the children; then the light window stays.
  std::string dir = std::filesystem::temp_directory_path() / ("murmex-ocr-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string light_path = dir + "/light.rgba", dark_path = dir + "/dark.rgba";
  if (GtkWidget* dark = show_window(true)) {
    if (auto img = murmex::capture_focused_window_image_blocking()) save_image(img->image, dark_path);
    gtk_widget_destroy(dark);
    pump_for(200ms);
  }
  GtkWidget* window = show_window(false);
  if (!window) {
    std::fprintf(stderr, "the window manager did not focus the bench window\n");
    return 1;
  }
  auto captured = murmex::capture_focused_window_image_blocking();
  if (!captured || captured->image.width < 1280) {
    std::fprintf(stderr, "no 1280x800 capture of the bench window\n");
    return 1;
  }
  save_image(captured->image, light_path);
  std::printf("window %ux%u, %zu words of known text\n\n", captured->image.width, captured->image.height,
              words_of(kWindowText).size());

  if (!footprint_only) {
    // The headline: the same window read whole by both, the same work,
    // warm engines, in turns.
    std::printf("headline: capture + recognition of the whole 1280x800 window, warm engines, in turns\n"
                "baseline: XGetImage of the focused window, the same grey image and tesseract options as ours,"
                " one OpenMP thread\n");
    std::printf("%-40s %9s %9s %7s %13s %13s\n", "", "ours ms", "bare ms", "ratio", "ours recall", "bare recall");
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) > 0)
      for (bool defaults : {false, true}) {
        std::string cmd = "timeout " + std::to_string(kChildTimeoutS * 2) + " env -u OMP_THREAD_LIMIT '" + exe +
                          "' --headline " + std::to_string(quick ? 2 : 7) + (defaults ? " defaults" : "");
        double o = 0, b = 0, ratio = 0, ro = 0, rb = 0;
        FILE* pipe = popen(cmd.c_str(), "r");
        const bool ok = pipe && std::fscanf(pipe, "%lf %lf %lf %lf %lf", &o, &b, &ratio, &ro, &rb) == 5;
        if (pipe) pclose(pipe);
        const char* name = defaults ? "reference: bare = tesseract's defaults" : "the same work";
        if (ok)
          std::printf("%-40s %9.0f %9.0f %7.2f %13.3f %13.3f\n", name, o, b, ratio, ro, rb);
        else
          std::printf("%-40s did not finish within %d s\n", name, kChildTimeoutS * 2);
        std::fflush(stdout);
      }
    std::printf("ratio: median over the rounds of our time / the bare time; our recall is of the %zu characters"
                " a bundle keeps; the reference's bare side reads the colour image, retries weak lines inverted"
                " and runs OpenMP's default threads\n\n",
                murmex::kVisibleTextLimit);

    // Page-segmentation modes x OpenMP thread limits. A limit is read once
    // when the OpenMP runtime loads, so every cell is a child process (a
    // warm-up and one timed read); the cells take turns, round after round,
    // so that each sees the same load; medians over the rounds.
    const int rounds = quick ? 1 : 3;
    struct Cell {
      int psm;
      int limit;
      std::vector<double> ms, cpu;
      double recall = 0;
      bool timed_out = false;
    };
    const std::vector<std::pair<int, const char*>> modes = {
        {3, "3 auto"}, {4, "4 single column"}, {6, "6 single block"}, {11, "11 sparse"}};
    const std::vector<int> limits = {1, 2, 4, 0};
    std::vector<Cell> cells;
    for (auto& [psm, name] : modes)
      for (int l : limits)
        if (psm == 3 || l == 1 || l == 2) cells.push_back({psm, l, {}, {}, 0, false});  // 4+ threads: mode 3 only
    for (int round = 0; round < rounds; ++round)
      for (auto& c : cells) {
        if (c.timed_out) continue;
        auto r = spawn_child(light_path, Variant{c.psm, "light", false, false}, c.limit, 1);
        if (!r.ok) {
          c.timed_out = true;
          continue;
        }
        c.ms.push_back(r.ms);
        c.cpu.push_back(r.cpu_ms);
        c.recall = r.recall;
      }
    std::printf("warm engine, grey image: median ms (cpu ms) / word recall\n%-18s", "mode \\ threads");
    for (int l : limits) std::printf(" %22s", l ? std::to_string(l).c_str() : "OpenMP default");
    std::printf("\n");
    for (auto& [psm, name] : modes) {
      std::printf("%-18s", name);
      for (int l : limits) {
        auto it = std::find_if(cells.begin(), cells.end(), [&](const Cell& c) { return c.psm == psm && c.limit == l; });
        if (it == cells.end())
          std::printf(" %22s", "-");
        else if (it->ms.empty())
          std::printf(" %22s", ("> " + std::to_string(kChildTimeoutS) + " s").c_str());
        else
          std::printf(" %7.0f (%5.0f) / %.3f", median(it->ms), median(it->cpu), it->recall);
      }
      std::printf("\n");
    }
    std::fflush(stdout);

    // Preprocessing and options, one thread, in turns.
    std::printf("\noptions, page layout (3), one thread: median ms (cpu ms) / word recall\n"
                "(*) recall of the words in the first %zu characters\n",
                murmex::kVisibleTextLimit);
    print_rounds(light_path, dark_path, quick ? 1 : 5, 1);
  }

  // Footprint over dictations, in a fresh process that captures this window.
  std::printf("\nfootprint of a fresh process over captures of this window\n");
  std::fflush(stdout);
  {
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) > 0) {
      for (const char* how : {"warm", "per-capture"}) {
        std::string cmd = std::string("'") + exe + "' --memory 20 " + how;
        if (FILE* pipe = popen(cmd.c_str(), "r")) {
          char line[256];
          while (std::fgets(line, sizeof line, pipe)) std::fputs(line, stdout);
          pclose(pipe);
        }
        std::fflush(stdout);
      }
    }
  }
  getloadavg(load, 3);
  std::printf("load average at end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);

  gtk_widget_destroy(window);
  std::filesystem::remove_all(dir);
  return 0;
}
