#pragma once
// Spare keycodes our typing binds on the X server are written down in a
// small file of our runtime folder, one per process and display, so they
// can be given back whoever ends the process: the process itself on a quit
// or a signal, the key guard when it is killed outright, and the next start
// for what neither could do. A record counts only as a regular file of ours
// in exactly the form we write, and only keys the layout leaves empty that
// still carry what it says are unbound: a key the layout or another program
// took since is left alone.
//
// Shared by murmex and murmex-key-guard: Xlib and the standard library only.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <bitset>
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
// The keys a record holds; nothing when it is missing, malformed or not a
// private regular file of ours. Never blocks.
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
// The keys the current layout leaves empty, as the server compiles the
// keymap's components afresh; nothing when it cannot tell.
std::optional<std::bitset<256>> layout_empty_keys(Display* dpy);
// unbind_if_unchanged for a record's keys, limited to the keys the layout
// leaves empty: the only ones our typing binds.
int unbind_recorded(Display* dpy, const KeyMap& keys);
// Gives back what the record at `path` holds and removes it.
int give_back_record(Display* dpy, const std::filesystem::path& path);
// Gives back the records of this display left by processes that are gone.
int reclaim_left_records(Display* dpy);

}  // namespace murmex::text_injector::platform::spare_keys
