#pragma once

namespace murmex::commands {

// get_transcription_history, get_transcription_entry, get_dashboard_stats,
// get_daily_usage, get_engine_usage, get_history_count,
// delete_transcription_entry, clear_transcription_history.
void register_history_commands();

}  // namespace murmex::commands
