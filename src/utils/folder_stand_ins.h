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
// /tmp), 0700, removed when the program quits; the next start removes those
// of ours whose process is gone.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace murmex::stand_ins {

// Start-up, before any thread reads the environment: sweeps stale stand-ins,
// then points each unusable folder's variable at a stand-in (the run-time
// folder's is dropped: the data folder, which is stable across runs, holds
// the single-instance lock then).
void replace_unusable_folders();

// The variable's value before a stand-in replaced it; nothing when none did.
std::optional<std::string_view> user_value(std::string_view var);

// This run's stand-ins, removed (at quit, and by a copy that hands over to
// the running one).
void remove_ours();

// Removes the stand-ins in base that are ours (our naming, our user, a real
// folder) and whose process is gone. Returns how many.
size_t remove_stale(const std::filesystem::path& base);

// Whether the process is a running murmex.
bool owner_alive(pid_t pid);

// Tests only: forget this run's stand-ins and the replaced values.
void reset_for_tests();

}  // namespace murmex::stand_ins
