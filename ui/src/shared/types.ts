// Records as the backend sends them (snake_case fields).

export type TriggerMode = "hold" | "toggle" | "double_tap";

export interface ShortcutProfile {
  hotkey: string;
  trigger_mode: TriggerMode;
  action: { Record: { polish_template_id: string | null } };
}

export interface ShortcutProfilesMap {
  dictate: ShortcutProfile;
  riff: ShortcutProfile;
  custom?: ShortcutProfile;
}

export interface CloudSttConfig {
  enabled: boolean;
  provider_type: string;
  api_key: string;
  app_id: string;
  base_url: string;
  model: string;
  language: string;
}

export interface CloudProviderConfig {
  enabled: boolean;
  provider_type: string;
  api_key: string;
  base_url: string;
  model: string;
  enable_thinking: boolean;
  verified: boolean;
}

/** The settings record; every page treats any field as possibly absent. */
export interface AppSettings {
  shortcut_profiles?: ShortcutProfilesMap;
  recording_mode?: string;
  model?: string;
  stt_engine?: string;
  pill_position?: string;
  pill_indicator_mode?: string;
  auto_start?: boolean;
  gpu_acceleration?: boolean;
  language?: string;
  stt_engine_language?: string;
  beep_on_record?: boolean;
  audio_device?: string;
  polish_system_prompt?: string;
  polish_model?: string;
  theme_mode?: string;
  stt_engine_initial_prompt?: string;
  model_resident?: boolean;
  idle_unload_minutes?: number;
  denoise_mode?: string;
  stt_engine_work_domain?: string;
  stt_engine_work_domain_prompt?: string;
  stt_engine_work_subdomain?: string;
  stt_engine_user_glossary?: string;
  custom_dictionary?: string;
  native_filler_removal?: boolean;
  native_text_normalization?: boolean;
  ane_streaming_enabled?: boolean;
  analytics_opt_in?: boolean;
  cloud_stt_enabled?: boolean;
  active_cloud_stt_provider?: string;
  cloud_stt_configs?: Record<string, CloudSttConfig>;
  cloud_polish_enabled?: boolean;
  active_cloud_polish_provider?: string;
  cloud_polish_configs?: Record<string, CloudProviderConfig>;
  local_polish_runtime?: Record<string, unknown>;
  polish_stream_direct_typing_enabled?: boolean;
  vad_enabled?: boolean;
  stay_in_tray?: boolean;
  polish_custom_templates?: { id: string; name: string; system_prompt: string }[];
  window_context_enabled?: boolean;
  pill_size?: number;
  pill_background_color?: string;
  pill_background_opacity?: number;
  correction_memory_enabled?: boolean;
  refinement_enabled?: boolean;
  [key: string]: unknown;
}

export interface ModelInfo {
  name: string;
  engine: string;
  display_name: string;
  size_mb: number;
  downloaded: boolean;
  speed_score: number;
  accuracy_score: number;
  languages: string[];
  filename: string;
}

export interface RecommendedModel {
  accuracy_score: number;
  display_name: string;
  downloaded: boolean;
  engine_type: string;
  model_name: string;
  size_mb: number;
  speed_score: number;
}

export interface TranscriptionEntry {
  id: string;
  created_at: number;
  raw_text: string;
  final_text: string;
  stt_engine: string;
  stt_model: string | null;
  language: string | null;
  audio_duration_ms: number | null;
  stt_duration_ms: number | null;
  polish_duration_ms: number | null;
  total_duration_ms: number | null;
  polish_applied: boolean;
  polish_engine: string | null;
  is_cloud: boolean;
  audio_path: string | null;
  status: string;
  error: string | null;
}

export interface HistoryFilter {
  search?: string | null;
  engine?: string | null;
  status?: string | null;
  date_from?: number | null;
  date_to?: number | null;
  limit?: number | null;
  offset?: number | null;
}

export interface DashboardStats {
  total_count: number;
  today_count: number;
  total_chars: number;
  total_output_units: number;
  total_audio_ms: number;
  avg_stt_ms: number | null;
  avg_audio_ms: number | null;
  avg_output_units: number | null;
  local_count: number;
  cloud_count: number;
  polish_count: number;
  active_days: number;
  current_streak_days: number;
  longest_streak_days: number;
  last_7_days_count: number;
  last_7_days_audio_ms: number;
  last_7_days_output_units: number;
}

export interface DailyUsage {
  date: string;
  count: number;
  audio_ms: number;
  output_units: number;
}

export interface EngineUsage {
  engine: string;
  count: number;
  avg_stt_ms: number | null;
}

export interface DictionaryEntry {
  term: string;
  aliases: string[];
  frequency: number;
  first_seen_at_ms: number;
  last_seen_at_ms: number;
  source: string;
}

export interface DictionaryImportResult {
  imported: number;
  skipped: number;
}

export interface RecordingState {
  is_recording?: boolean;
  is_transcribing?: boolean;
  [key: string]: unknown;
}

export interface ProviderFieldSchema {
  name: string;
  key: string;
  required: boolean;
  default_value: string;
  example: string;
  secret: boolean;
}

export interface ProviderSchema {
  id: string;
  name: string;
  fields: ProviderFieldSchema[];
}

export interface CloudProviderSchemas {
  stt: ProviderSchema[];
  polish: ProviderSchema[];
}

export interface CloudConnectionCheckResult {
  ok?: boolean;
  [key: string]: unknown;
}

export interface Position {
  x: number;
  y: number;
}

export type RecordingStatus = "recording" | "transcribing" | "polishing" | "idle" | "error";

export interface RecordingStateEvent {
  status: RecordingStatus;
  task_id: number;
}

export interface PillTooltipEvent {
  message: string;
  duration_ms: number;
  task_id: number | null;
  /** A failure the pill words itself in the interface language; `message` is the English text. */
  reason?: string;
}

export interface TranscriptionCompleteEvent {
  text: string;
  task_id: number;
}

export interface TranscriptionPartialEvent {
  text: string;
  is_definite: boolean;
  task_id: number;
}

export interface RetryStateEvent {
  entry_id: string;
  status: "transcribing" | "polishing" | "completed" | "error";
  task_id: number;
}

export interface RetryCompleteEvent {
  entry_id: string;
  text: string;
  task_id: number;
}

export interface RetryErrorEvent {
  entry_id: string;
  error: string;
  task_id: number;
}

export interface ModelDownloadProgressEvent {
  downloaded: number;
  model: string;
  progress: number;
  total: number;
}

/** Whether a local polish server can be had: none ships with the program on Linux. */
export interface LocalPolishServerStatus {
  answering: boolean;
  command: string;
  configured_command: string;
  found: boolean;
}

export interface ModelDownloadFailedEvent {
  error: string;
  model: string;
}

export interface PolishModelDownloadProgressEvent {
  downloaded: number;
  model_id: string;
  progress: number;
  total: number;
}

export interface CorrectionLearnedEvent {
  frequency?: number;
  wrong?: string;
  corrected?: string;
  [key: string]: unknown;
}

export interface ShortcutRegistrationFailedEvent {
  error: string;
  profile_id: string;
}

export interface ShortcutTriggeredEvent {
  profile_id: string;
  state: "pressed" | "released";
}

export type PermissionKind = "accessibility" | "input_monitoring" | "microphone" | "screen_recording";
export type PermissionStatus = "granted" | "denied" | "not_determined";

/** What start-up had to do with the user's files ("get_startup_notices"). */
export interface StartupNotice {
  kind: "history_set_aside" | "history_unavailable" | "settings_set_aside" | "settings_partly_reset" | "folder_unusable" | string;
  /** Where the old file went, or the folder concerned; may be empty. */
  path: string;
  /** The settings reset to their defaults, or the error text. */
  detail: string;
  /** folder_unusable: the private folder used in its place for this run, if any. */
  stand_in?: string;
}
