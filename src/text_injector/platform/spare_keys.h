#pragma once
// Spare keycodes our typing binds on the X server are written down in a
// small file of our runtime folder, one per process and display, so they
// can be given back whoever ends the process: the process itself on a quit
// or a signal, the key guard when it is killed outright, and the next start
// for what neither could do. Only keys that still carry what the file says
// are unbound: a key the layout or another program took since is left alone.
//
// Shared by murmex and murmex-key-guard: Xlib and the standard library only.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

namespace murmex::text_injector::platform::spare_keys {

// What one spare key carries, one keysym per level of its one group.
using Levels = std::vector<KeySym>;
using KeyMap = std::map<KeyCode, Levels>;

// The record of process `pid` for the display in DISPLAY; empty when there
// is no display or no private folder for it.
std::filesystem::path record_path(pid_t pid);
// Writes the record of this process (removes it when `keys` is empty).
void write_record(const KeyMap& keys);
// The keys a record holds; nothing when it is missing or malformed.
std::optional<KeyMap> read_record(const std::filesystem::path& path);

// What key `code` carries now, as our spare keys carry it (one group);
// empty for a key with several groups or outside the keymap.
Levels levels_on(XkbDescPtr xkb, KeyCode code);
// Rebinds keys in one keymap change: each key gets `levels` on one group of
// key type `type`, or nothing when they are all NoSymbol.
bool rebind(Display* dpy, const KeyMap& changes, int type);
// Unbinds those of `keys` that still carry exactly what `keys` says; the
// number of keys unbound.
int unbind_if_unchanged(Display* dpy, const KeyMap& keys);
// Gives back what the record at `path` holds and removes it.
int give_back_record(Display* dpy, const std::filesystem::path& path);
// Gives back the records of this display left by processes that are gone.
int reclaim_left_records(Display* dpy);

}  // namespace murmex::text_injector::platform::spare_keys
