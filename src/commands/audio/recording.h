#pragma once
// start_recording, stop_recording, cancel_recording, get_recording_state and
// retry_transcription.
namespace murmex::commands {
void register_recording_commands();
// retry_transcription (registered by register_recording_commands).
void register_retry_command();
}
