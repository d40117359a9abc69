// Other X clients on the clipboard, for the tests: a clipboard manager and a
// clipboard owner, each as prompt or as slow as a real one can be.
//
//   x-clipboard-peer manager answer   owns CLIPBOARD_MANAGER; asked to
//                                     SAVE_TARGETS it reads the clipboard's
//                                     UTF8_STRING, prints "saved:<text>" and
//                                     answers
//   x-clipboard-peer manager never    owns CLIPBOARD_MANAGER, prints "asked"
//                                     when asked and never answers
//   x-clipboard-peer owner TEXT N DELAY_MS [never]
//                                     owns CLIPBOARD with N targets: N-1 blobs
//                                     first, UTF8_STRING (TEXT) last; each
//                                     conversion is answered after DELAY_MS
//                                     (TARGETS at once), or never at all
//
// Prints "ready" once it owns its selection; runs until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

Display* dpy = nullptr;
Window win = 0;

Atom atom(const char* name) { return XInternAtom(dpy, name, False); }

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The next event, waiting at most `ms` (forever when negative).
bool next_event(XEvent& e, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!XPending(dpy)) {
    int left = -1;
    if (ms >= 0) {
      left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
    }
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    poll(&fd, 1, left);
  }
  XNextEvent(dpy, &e);
  return true;
}

void notify(const XSelectionRequestEvent& req, Atom property) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = req.requestor;
  reply.xselection.selection = req.selection;
  reply.xselection.target = req.target;
  reply.xselection.property = property;
  reply.xselection.time = req.time;
  XSendEvent(dpy, req.requestor, False, 0, &reply);
  XFlush(dpy);
}

std::string read_clipboard_text() {
  XConvertSelection(dpy, atom("CLIPBOARD"), atom("UTF8_STRING"), atom("MURMEX_SAVED"), win, CurrentTime);
  XFlush(dpy);
  XEvent e;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end && next_event(e, 100)) {
    if (e.type != SelectionNotify || e.xselection.requestor != win) continue;
    std::string text;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (e.xselection.property != None &&
        XGetWindowProperty(dpy, win, e.xselection.property, 0, 1 << 16, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data)
      text.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return text;
  }
  return {};
}

// Takes the selection and says so.
bool own(const char* selection) {
  XSetSelectionOwner(dpy, atom(selection), win, CurrentTime);
  XSync(dpy, False);
  if (XGetSelectionOwner(dpy, atom(selection)) != win) return false;
  say("ready");
  return true;
}

int manager(bool answer) {
  if (!own("CLIPBOARD_MANAGER")) return 1;
  for (XEvent e;;) {
    next_event(e, -1);
    if (e.type != SelectionRequest) continue;
    const XSelectionRequestEvent req = e.xselectionrequest;
    if (req.target != atom("SAVE_TARGETS")) {
      notify(req, None);
      continue;
    }
    if (!answer) {
      say("asked");
      continue;
    }
    say("saved:" + read_clipboard_text());
    notify(req, req.property);
  }
}

int owner(const std::string& text, int n, int delay_ms, bool never) {
  std::vector<Atom> targets;
  for (int i = 0; i + 1 < n; ++i) targets.push_back(atom(("application/x-murmex-blob-" + std::to_string(i)).c_str()));
  targets.push_back(atom("UTF8_STRING"));
  if (!own("CLIPBOARD")) return 1;
  for (XEvent e;;) {
    next_event(e, -1);
    if (e.type == SelectionClear) say("lost");
    if (e.type != SelectionRequest || never) continue;
    const XSelectionRequestEvent req = e.xselectionrequest;
    const Atom property = req.property != None ? req.property : req.target;
    if (req.target == atom("TARGETS")) {
      std::vector<Atom> all = targets;
      all.push_back(atom("TARGETS"));
      XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(all.data()), static_cast<int>(all.size()));
      notify(req, property);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::string data;
    if (req.target == atom("UTF8_STRING")) {
      data = text;
    } else {
      char* name = XGetAtomName(dpy, req.target);
      std::string target = name ? name : "";
      if (name) XFree(name);
      if (!target.starts_with("application/x-murmex-blob-")) {
        notify(req, None);
        continue;
      }
      data = "blob " + target.substr(26);
    }
    XChangeProperty(dpy, req.requestor, property, req.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    notify(req, property);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "x-clipboard-peer: cannot open the display\n");
    return 1;
  }
  win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(dpy, win, PropertyChangeMask);
  if (args.size() == 2 && args[0] == "manager") return manager(args[1] == "answer");
  if ((args.size() == 4 || args.size() == 5) && args[0] == "owner")
    return owner(args[1], std::max(1, std::atoi(args[2].c_str())), std::atoi(args[3].c_str()),
                 args.size() == 5 && args[4] == "never");
  std::fprintf(stderr, "usage: x-clipboard-peer manager answer|never | owner TEXT N DELAY_MS [never]\n");
  return 2;
}
