#pragma once
// Folders the program cannot start without: the home folder, the data,
// config and cache roots and the run-time folder. WebKit's sandbox binds
// folders under them into its web process and cannot start one when a file
// stands where a folder belongs (the program ended with SIGTRAP); the
// single-instance lock could not be made. Where one cannot be used, a
// private folder stands in for this run, and the user is told which folder
// and why (console and start-up notices).
//
// A stand-in is "murmex-<kind>-<pid>-XXXXXX" in the run-time folder (else
// /tmp), 0700, removed when the program quits. It holds a marker file its
// maker keeps locked while it runs; a later start removes only folders with
// such a marker whose lock is free (a crashed run's), never one that only
// looks like ours.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace murmex::stand_ins {

// Start-up, before any thread reads the environment: sweeps stale stand-ins,
// then points each unusable folder's variable at a stand-in (the run-time
// folder's is dropped: the single-instance lock goes to a per-user folder
// in /tmp then, which every copy shares).
void replace_unusable_folders();

// The variable's value before a stand-in replaced it; nothing when none did.
std::optional<std::string_view> user_value(std::string_view var);

// This run's stand-ins, removed (at quit, and by a copy that hands over to
// the running one).
void remove_ours();

// Whether p is one of this run's stand-ins or lies inside one.
bool within_ours(const std::filesystem::path& p);

// Removes the stand-ins in base that we made (our naming, a private folder
// of this user's with our marker) and that no process uses (the marker's
// lock is free). Returns how many.
size_t remove_stale(const std::filesystem::path& base);

// Tests only: forget this run's stand-ins and the replaced values.
void reset_for_tests();

}  // namespace murmex::stand_ins
