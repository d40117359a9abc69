// The clipboard through GTK on the main thread. Every read is asynchronous
// on the main loop (a synchronous wait there would deadlock as soon as the
// target asks this program for the selection); callers on other threads wait
// for the answer with a time limit, so nothing hangs when no loop runs.
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <set>

#include "framework/application.h"
#include "text_injector/platform/platform.h"

namespace murmex::text_injector::platform {

namespace {

constexpr auto kMainThreadTimeout = std::chrono::seconds(5);
constexpr auto kSaveLimit = std::chrono::milliseconds(1500);
constexpr guint kRestorePollMs = 10;

// When a target last read the written text (steady-clock nanoseconds);
// 0 while nobody has.
using FetchTime = std::atomic<int64_t>;
int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Answers that arrive on the main thread for a caller on another one.
template <typename T>
struct Answer {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  void set(T v) {
    std::lock_guard lock(mutex);
    if (value) return;
    value = std::move(v);
    cv.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, timeout, [&] { return value.has_value(); });
    return value;
  }
};

std::expected<std::shared_ptr<fw::Application>, std::string> main_loop_app() {
  auto app = fw::Application::current();
  if (!app) return std::unexpected(std::string("no GTK application is running"));
  if (app->exiting()) return std::unexpected(std::string("the GTK main loop has ended"));
  if (app->is_main_thread())
    return std::unexpected(std::string("clipboard access from the main thread would block the main loop"));
  return app;
}

// Targets that describe the selection rather than hold data, and GTK's
// in-process text-buffer pointer, which means nothing once copied.
bool skipped_target(const std::string& name) {
  static const std::set<std::string> kSkip = {"TARGETS",         "MULTIPLE",         "TIMESTAMP",
                                              "SAVE_TARGETS",    "DELETE",           "INSERT_PROPERTY",
                                              "INSERT_SELECTION", "GTK_TEXT_BUFFER_CONTENTS"};
  return kSkip.contains(name);
}

std::string atom_text(GdkAtom atom) {
  if (atom == GDK_NONE) return {};
  gchar* name = gdk_atom_name(atom);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

// ---- Saving ------------------------------------------------------------------------

using SaveResult = std::expected<std::optional<SavedClipboard>, std::string>;

// Text first: when the owner is slow, the bound leaves the text saved and
// the rest (images, rich formats) unread, not the other way round.
int text_rank(const std::string& name) {
  if (name == "UTF8_STRING") return 0;
  if (name == "text/plain;charset=utf-8") return 1;
  static const std::set<std::string> kText = {"STRING", "TEXT", "COMPOUND_TEXT", "text/plain"};
  return kText.contains(name) ? 2 : 3;
}

struct SaveOp {
  GtkClipboard* clipboard = nullptr;
  std::vector<std::string> names;  // in reading order
  std::vector<size_t> position;    // each name's place in the owner's list
  size_t next = 0;
  bool offered = false;  // the owner answered TARGETS
  bool finished = false;
  guint timer = 0;
  std::vector<std::pair<size_t, SavedTarget>> read;
  std::shared_ptr<Answer<SaveResult>> answer;
};

// Answers with what was read so far; later answers of the owner are dropped.
void finish_save(const std::shared_ptr<SaveOp>& op, bool timed_out) {
  if (op->finished) return;
  op->finished = true;
  if (op->timer) g_source_remove(op->timer);
  op->timer = 0;
  if (!op->read.empty()) {
    std::sort(op->read.begin(), op->read.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    SavedClipboard saved;
    for (auto& [pos, t] : op->read) saved.targets.push_back(std::move(t));
    saved.unread = op->names.size() - saved.targets.size();
    op->answer->set(std::optional<SavedClipboard>(std::move(saved)));
  } else if (op->offered && op->names.empty()) {
    op->answer->set(std::optional<SavedClipboard>());  // nothing on the clipboard
  } else {
    op->answer->set(std::unexpected(std::string(timed_out ? "reading the clipboard timed out"
                                                          : "no target of the clipboard could be read")));
  }
}

void request_next(std::shared_ptr<SaveOp> op);

void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  std::shared_ptr<SaveOp> op = std::move(*static_cast<std::shared_ptr<SaveOp>*>(user));
  delete static_cast<std::shared_ptr<SaveOp>*>(user);
  if (op->finished) return;
  if (data && gtk_selection_data_get_length(data) >= 0) {
    SavedTarget t;
    t.target = op->names[op->next];
    t.type = atom_text(gtk_selection_data_get_data_type(data));
    t.format = gtk_selection_data_get_format(data);
    const guchar* bytes = gtk_selection_data_get_data(data);
    const gint length = gtk_selection_data_get_length(data);
    if (bytes && length > 0) t.data.assign(bytes, bytes + length);
    if (!t.type.empty()) op->read.emplace_back(op->position[op->next], std::move(t));
  }
  ++op->next;
  request_next(std::move(op));
}

// One target at a time: owners answer one request after the other anyway.
void request_next(std::shared_ptr<SaveOp> op) {
  if (op->finished) return;
  if (op->next >= op->names.size()) {
    finish_save(op, false);
    return;
  }
  GdkAtom atom = gdk_atom_intern(op->names[op->next].c_str(), FALSE);
  GtkClipboard* cb = op->clipboard;
  gtk_clipboard_request_contents(cb, atom, on_contents, new std::shared_ptr<SaveOp>(std::move(op)));
}

void on_targets(GtkClipboard*, GdkAtom* atoms, gint n_atoms, gpointer user) {
  std::shared_ptr<SaveOp> op = std::move(*static_cast<std::shared_ptr<SaveOp>*>(user));
  delete static_cast<std::shared_ptr<SaveOp>*>(user);
  if (op->finished) return;
  op->offered = true;
  std::set<std::string> seen;
  std::vector<std::pair<size_t, std::string>> listed;
  for (gint i = 0; atoms && i < n_atoms; ++i) {
    std::string name = atom_text(atoms[i]);
    if (name.empty() || skipped_target(name) || !seen.insert(name).second) continue;
    listed.emplace_back(listed.size(), std::move(name));
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return text_rank(a.second) < text_rank(b.second); });
  for (auto& [pos, name] : listed) {
    op->position.push_back(pos);
    op->names.push_back(std::move(name));
  }
  request_next(std::move(op));
}

// ---- Serving -----------------------------------------------------------------------

// What this program offers while it owns the clipboard.
struct Offer {
  std::optional<std::string> text;  // a written text
  SavedClipboard saved;             // or restored contents
  std::shared_ptr<FetchTime> fetched;
  std::shared_ptr<std::atomic<bool>> owned;
};

void serve(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  auto* offer = static_cast<Offer*>(user);
  if (offer->text) {
    gtk_selection_data_set_text(data, offer->text->c_str(), static_cast<gint>(offer->text->size()));
    offer->fetched->store(steady_now_ns());
    return;
  }
  if (info >= offer->saved.targets.size()) return;
  const SavedTarget& t = offer->saved.targets[info];
  gtk_selection_data_set(data, gdk_atom_intern(t.type.c_str(), FALSE), t.format, t.data.data(),
                         static_cast<gint>(t.data.size()));
}

void release(GtkClipboard*, gpointer user) {
  auto* offer = static_cast<Offer*>(user);
  offer->owned->store(false);
  delete offer;
}

bool offer_on_clipboard(GtkClipboard* cb, Offer* offer, const GtkTargetEntry* entries, guint n) {
  if (gtk_clipboard_set_with_data(cb, entries, n, serve, release, offer)) return true;
  delete offer;
  return false;
}

bool offer_text(GtkClipboard* cb, const std::string& text, std::shared_ptr<FetchTime> fetched,
                std::shared_ptr<std::atomic<bool>> owned) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint n = 0;
  GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &n);
  auto* offer = new Offer{text, {}, std::move(fetched), owned};
  owned->store(true);
  bool ok = offer_on_clipboard(cb, offer, entries, static_cast<guint>(n));
  gtk_target_table_free(entries, n);
  gtk_target_list_unref(list);
  return ok;
}

bool offer_saved(GtkClipboard* cb, SavedClipboard saved) {
  std::vector<GtkTargetEntry> entries;
  for (size_t i = 0; i < saved.targets.size(); ++i)
    entries.push_back(GtkTargetEntry{const_cast<gchar*>(saved.targets[i].target.c_str()), 0, static_cast<guint>(i)});
  auto* offer = new Offer{std::nullopt, std::move(saved), std::make_shared<FetchTime>(0),
                          std::make_shared<std::atomic<bool>>(true)};
  // The entry names point into the offer, which GTK copies before returning.
  if (!offer_on_clipboard(cb, offer, entries.data(), static_cast<guint>(entries.size()))) return false;
  // The user's contents outlive this program: GTK offers SAVE_TARGETS and
  // hands them to a clipboard manager when the main loop ends.
  if (cb == gtk_clipboard_get(GDK_SELECTION_CLIPBOARD))
    gtk_clipboard_set_can_store(cb, entries.data(), static_cast<gint>(entries.size()));
  return true;
}

// ---- Restoring ---------------------------------------------------------------------

struct RestoreOp {
  GdkAtom selection;
  std::chrono::steady_clock::time_point start;
  std::chrono::milliseconds delay;
  std::chrono::milliseconds fetch_wait;
  std::shared_ptr<FetchTime> fetched;
  std::shared_ptr<std::atomic<bool>> owned;
  std::optional<SavedClipboard> saved;
  std::function<void(RestoreOutcome)> done;
};

gboolean restore_tick(gpointer user) {
  auto* op = static_cast<RestoreOp*>(user);
  const auto elapsed = std::chrono::steady_clock::now() - op->start;
  if (elapsed < op->delay) return G_SOURCE_CONTINUE;
  // One paste can read the text more than once (Chromium asks twice): the
  // restore waits until the target has been quiet for `delay`, so a late
  // second read still gets the text.
  const int64_t fetched = op->fetched->load();
  const auto quiet = std::chrono::nanoseconds(steady_now_ns() - fetched);
  if (elapsed < op->fetch_wait && (fetched == 0 || quiet < op->delay)) return G_SOURCE_CONTINUE;
  GtkClipboard* cb = gtk_clipboard_get(op->selection);
  RestoreOutcome outcome = RestoreOutcome::Skipped;
  // Someone copied something else meanwhile: theirs wins.
  if (op->owned->load()) {
    if (op->saved) {
      outcome = offer_saved(cb, std::move(*op->saved)) ? RestoreOutcome::Restored : RestoreOutcome::Failed;
    } else {
      gtk_clipboard_clear(cb);
      outcome = RestoreOutcome::Cleared;
    }
  }
  auto done = std::move(op->done);
  delete op;
  done(outcome);
  return G_SOURCE_REMOVE;
}

class GtkClipboardAccess final : public Clipboard {
 public:
  explicit GtkClipboardAccess(GdkAtom selection) : selection_(selection) {}

  std::expected<std::optional<SavedClipboard>, std::string> save() override {
    auto app = main_loop_app();
    if (!app) return std::unexpected(app.error());
    auto answer = std::make_shared<Answer<SaveResult>>();
    auto queued = (*app)->run_on_main([answer, selection = selection_] {
      auto op = std::make_shared<SaveOp>();
      op->clipboard = gtk_clipboard_get(selection);
      op->answer = answer;
      // An owner that answers slowly or never holds the paste back this
      // long at most; what was read by then is kept.
      op->timer = g_timeout_add_full(
          G_PRIORITY_DEFAULT, static_cast<guint>(kSaveLimit.count()),
          [](gpointer data) -> gboolean {
            auto& op = *static_cast<std::shared_ptr<SaveOp>*>(data);
            op->timer = 0;
            finish_save(op, true);
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<SaveOp>(op), [](gpointer data) { delete static_cast<std::shared_ptr<SaveOp>*>(data); });
      GtkClipboard* cb = op->clipboard;
      gtk_clipboard_request_targets(cb, on_targets, new std::shared_ptr<SaveOp>(std::move(op)));
    });
    if (!queued) return std::unexpected(queued.error());
    auto value = answer->wait(kMainThreadTimeout);
    if (!value) return std::unexpected(std::string("reading the clipboard timed out"));
    return std::move(*value);
  }

  std::expected<void, std::string> write_text(const std::string& text) override {
    auto app = main_loop_app();
    if (!app) return std::unexpected(app.error());
    auto fetched = std::make_shared<FetchTime>(0);
    auto owned = std::make_shared<std::atomic<bool>>(false);
    auto answer = std::make_shared<Answer<bool>>();
    auto queued = (*app)->run_on_main([answer, text, fetched, owned, selection = selection_] {
      answer->set(offer_text(gtk_clipboard_get(selection), text, fetched, owned));
    });
    if (!queued) return std::unexpected(queued.error());
    auto ok = answer->wait(kMainThreadTimeout);
    if (!ok) return std::unexpected(std::string("writing the clipboard timed out"));
    if (!*ok) return std::unexpected(std::string("the clipboard refused the text"));
    std::lock_guard lock(mutex_);
    last_fetched_ = std::move(fetched);
    last_owned_ = std::move(owned);
    return {};
  }

  void schedule_restore(std::optional<SavedClipboard> saved, std::chrono::milliseconds delay,
                        std::chrono::milliseconds fetch_wait, std::function<void(RestoreOutcome)> done) override {
    auto app = fw::Application::current();
    std::shared_ptr<FetchTime> fetched;
    std::shared_ptr<std::atomic<bool>> owned;
    {
      std::lock_guard lock(mutex_);
      fetched = last_fetched_ ? last_fetched_ : std::make_shared<FetchTime>(1);
      owned = last_owned_ ? last_owned_ : std::make_shared<std::atomic<bool>>(true);
    }
    auto* op = new RestoreOp{selection_, std::chrono::steady_clock::now(), delay, fetch_wait, fetched, owned, std::move(saved),
                             std::move(done)};
    auto queued = app ? app->run_on_main([op] { g_timeout_add(kRestorePollMs, restore_tick, op); })
                      : fw::Outcome(std::unexpected(std::string("no GTK application is running")));
    if (!queued) {
      auto d = std::move(op->done);
      delete op;
      d(RestoreOutcome::Failed);
    }
  }

 private:
  const GdkAtom selection_;
  std::mutex mutex_;
  std::shared_ptr<FetchTime> last_fetched_;
  std::shared_ptr<std::atomic<bool>> last_owned_;
};

}  // namespace

std::shared_ptr<Clipboard> gtk_clipboard(Selection which) {
  static auto* clipboard =
      new std::shared_ptr<Clipboard>(std::make_shared<GtkClipboardAccess>(GDK_SELECTION_CLIPBOARD));
  static auto* primary = new std::shared_ptr<Clipboard>(std::make_shared<GtkClipboardAccess>(GDK_SELECTION_PRIMARY));
  return which == Selection::Primary ? *primary : *clipboard;
}

}  // namespace murmex::text_injector::platform
