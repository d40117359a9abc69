import { callCommand } from "./ipc";
import type {
  AppSettings,
  CloudConnectionCheckResult,
  CloudProviderSchemas,
  DailyUsage,
  DashboardStats,
  DictionaryEntry,
  DictionaryImportResult,
  EngineUsage,
  HistoryFilter,
  LocalPolishServerStatus,
  ModelInfo,
  PermissionKind,
  PermissionStatus,
  Position,
  RecommendedModel,
  RecordingState,
  ShortcutProfile,
  ShortcutProfilesMap,
  StartupNotice,
  TranscriptionEntry,
} from "./types";

export const windowCommands = {
  showMain: () => callCommand<null>("show_main_window"),
  hideMain: () => callCommand<null>("hide_main_window"),
  showPill: () => callCommand<null>("show_pill_window"),
  hidePill: () => callCommand<null>("hide_pill_window"),
  updatePillPosition: (x: number, y: number) => callCommand<null>("update_pill_position", { x, y }),
  getPillPosition: () => callCommand<Position | null>("get_pill_position"),
};

export const recordingCommands = {
  startRecording: () => callCommand<string>("start_recording"),
  stopRecording: () => callCommand<string | null>("stop_recording"),
  cancelRecording: () => callCommand<null>("cancel_recording"),
  getAudioLevel: () => callCommand<number>("get_audio_level"),
  getRecordingState: () => callCommand<RecordingState>("get_recording_state"),
};

export const settingsCommands = {
  getSettings: () => callCommand<AppSettings>("get_settings"),
  updateSettings: (key: string, value: unknown) => callCommand<null>("update_settings", { key, value }),
  getGlossaryContent: (subdomain: string) => callCommand<string>("get_glossary_content", { subdomain }),
  getAvailableSubdomains: (domain: string) => callCommand<string[]>("get_available_subdomains", { domain }),
  getCloudProviderSchemas: () => callCommand<CloudProviderSchemas>("get_cloud_provider_schemas"),
  checkActiveCloudSttConfig: () => callCommand<CloudConnectionCheckResult>("check_active_cloud_stt_config"),
  checkActiveCloudPolishConfig: () => callCommand<CloudConnectionCheckResult>("check_active_cloud_polish_config"),
  checkLocalPolishRuntimeConfig: () => callCommand<CloudConnectionCheckResult>("check_local_polish_runtime_config"),
  clearCorrectionMemory: () => callCommand<null>("clear_correction_memory"),
  openCorrectionMemoryDirectory: () => callCommand<null>("open_correction_memory_directory"),
};

export const dictionaryCommands = {
  getAutoEntries: () => callCommand<DictionaryEntry[]>("get_auto_dictionary_entries"),
  deleteAutoEntry: (term: string) => callCommand<boolean | null>("delete_auto_dictionary_entry", { term }),
  getCustomEntries: () => callCommand<DictionaryEntry[]>("get_custom_dictionary_entries"),
  addCustomEntry: (term: string) => callCommand<DictionaryEntry>("add_custom_dictionary_entry", { term }),
  importCustomCsv: (csvContent: string) => callCommand<DictionaryImportResult>("import_custom_dictionary_csv", { csvContent }),
  deleteCustomEntry: (term: string) => callCommand<null>("delete_custom_dictionary_entry", { term }),
};

export const hotkeyCommands = {
  startCapture: (profileKey: string) => callCommand<null>("start_hotkey_capture", { profileKey }),
  stopCapture: (profileKey: string) => callCommand<string>("stop_hotkey_capture", { profileKey }),
  cancelCapture: () => callCommand<null>("cancel_hotkey_capture"),
  peekCapture: () => callCommand<string | null>("peek_hotkey_capture"),
  getProfiles: () => callCommand<ShortcutProfilesMap>("get_shortcut_profiles"),
  updateProfile: (key: string, profile: ShortcutProfile) => callCommand<null>("update_shortcut_profile", { key, profile }),
  createCustom: (profile: ShortcutProfile) => callCommand<null>("create_custom_profile", { profile }),
  deleteCustom: () => callCommand<null>("delete_custom_profile"),
};

export const systemCommands = {
  getAudioDevices: () => callCommand<string[]>("get_audio_devices"),
  checkPermission: (kind: PermissionKind) => callCommand<PermissionStatus>("check_permission", { kind }),
  applyPermission: (kind: PermissionKind) => callCommand<null>("apply_permission", { kind }),
  getLogContent: (lines: number) => callCommand<string>("get_log_content", { lines }),
  openLogFolder: () => callCommand<null>("open_log_folder"),
  getPlatform: () => callCommand<string>("get_platform"),
  getStartupNotices: () => callCommand<StartupNotice[]>("get_startup_notices"),
};

export const modelCommands = {
  getModels: () => callCommand<ModelInfo[]>("get_models"),
  isModelDownloaded: (modelName: string) => callCommand<boolean>("is_model_downloaded", { modelName }),
  downloadModel: (modelName: string) => callCommand<null>("download_model", { modelName }),
  cancelDownload: (modelName: string) => callCommand<null>("cancel_download", { modelName }),
  deleteModel: (modelName: string) => callCommand<null>("delete_model", { modelName }),
  recommendModelsByLanguage: (language: string) => callCommand<RecommendedModel[]>("recommend_models_by_language", { language }),
  getPolishModels: () => callCommand<Record<string, unknown>[]>("get_polish_models"),
  getCurrentPolishModel: () => callCommand<string>("get_current_polish_model"),
  getPolishModelStatus: () => callCommand<Record<string, unknown>>("get_polish_model_status"),
  isPolishModelDownloaded: () => callCommand<boolean>("is_polish_model_downloaded"),
  isPolishModelDownloadedForModel: (modelId: string) => callCommand<boolean>("is_polish_model_downloaded_for_model", { modelId }),
  downloadPolishModel: () => callCommand<null>("download_polish_model"),
  downloadPolishModelById: (modelId: string) => callCommand<null>("download_polish_model_by_id", { modelId }),
  cancelPolishDownload: (modelId: string) => callCommand<null>("cancel_polish_download", { modelId }),
  deletePolishModel: () => callCommand<null>("delete_polish_model"),
  deletePolishModelById: (modelId: string) => callCommand<null>("delete_polish_model_by_id", { modelId }),
  getLocalPolishServerStatus: () => callCommand<LocalPolishServerStatus>("get_local_polish_server_status"),
  /** Resolves when `command` names an executable file; rejects with the problem's code. */
  checkLocalPolishServerCommand: (command: string) => callCommand<null>("check_local_polish_server_command", { command }),
};

export const historyCommands = {
  getHistory: (filter: HistoryFilter) => callCommand<TranscriptionEntry[]>("get_transcription_history", { filter }),
  getHistoryCount: (filter: HistoryFilter) => callCommand<number>("get_history_count", { filter }),
  getEntry: (id: string) => callCommand<TranscriptionEntry | null>("get_transcription_entry", { id }),
  getDashboardStats: () => callCommand<DashboardStats>("get_dashboard_stats"),
  getDailyUsage: (days: number) => callCommand<DailyUsage[]>("get_daily_usage", { days }),
  getEngineUsage: () => callCommand<EngineUsage[]>("get_engine_usage"),
  deleteEntry: (id: string) => callCommand<null>("delete_transcription_entry", { id }),
  clearAll: () => callCommand<null>("clear_transcription_history"),
  retryTranscription: (id: string) => callCommand<string>("retry_transcription", { id }),
};
