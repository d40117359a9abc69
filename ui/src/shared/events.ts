import { UiLogger, type LogLevel, type LogFields } from "./logger";
import { getBridge } from "./ipc";
import type {
  AppSettings,
  CorrectionLearnedEvent,
  ModelDownloadFailedEvent,
  ModelDownloadProgressEvent,
  PillTooltipEvent,
  PolishModelDownloadProgressEvent,
  RecordingStateEvent,
  RetryCompleteEvent,
  RetryErrorEvent,
  RetryStateEvent,
  ShortcutRegistrationFailedEvent,
  ShortcutTriggeredEvent,
  TranscriptionCompleteEvent,
  TranscriptionPartialEvent,
} from "./types";

export type Unlisten = () => void;

type Obj = Record<string, unknown>;
const obj = (p: unknown): Obj => (p && typeof p === "object" ? (p as Obj) : {});
const len = (v: unknown): number => (typeof v === "string" ? v.length : 0);

/** Subscribes to one backend event; every delivery is logged first, then handed on. */
function subscribe<P, H>(
  event: string,
  level: LogLevel,
  record: string,
  fields: ((payload: P) => LogFields) | null,
  handler: (value: H) => void,
  pick: (payload: P) => H,
): Promise<Unlisten> {
  try {
    const unlisten = getBridge().listen(event, (raw) => {
      const payload = raw as P;
      const logFields = fields ? fields(payload) : undefined;
      UiLogger[level](record, logFields);
      handler(pick(payload));
    });
    return Promise.resolve(unlisten);
  } catch (error) {
    return Promise.reject(error);
  }
}

const same = <P>(p: P) => p;
const modelOf = (p: unknown) => String(obj(p).model ?? "");
const modelIdOf = (p: unknown) => String(obj(p).model_id ?? "");

export const events = {
  onRecordingStateChanged: (h: (p: RecordingStateEvent) => void) =>
    subscribe<RecordingStateEvent, RecordingStateEvent>("recording-state-changed", "info", "event_received-recording_state_changed",
      (p) => ({ task_id: obj(p).task_id, status: obj(p).status }), h, same),
  onRecordingLive: (h: (p: { task_id: number }) => void) =>
    subscribe<{ task_id: number }, { task_id: number }>("recording-live", "info", "event_received-recording_live",
      (p) => ({ task_id: obj(p).task_id }), h, same),
  onAudioLevel: (h: (level: number) => void) =>
    subscribe<number, number>("audio-level", "debug", "event_received-audio_level", (p) => ({ level: p }), h, same),
  onTranscriptionComplete: (h: (p: TranscriptionCompleteEvent) => void) =>
    subscribe<TranscriptionCompleteEvent, TranscriptionCompleteEvent>("transcription-complete", "info", "event_received-transcription_complete",
      (p) => ({ task_id: obj(p).task_id, text_len: len(obj(p).text) }), h, same),
  onTranscriptionPartial: (h: (p: TranscriptionPartialEvent) => void) =>
    subscribe<TranscriptionPartialEvent, TranscriptionPartialEvent>("transcription-partial", "debug", "event_received-transcription_partial",
      (p) => ({ task_id: obj(p).task_id, is_definite: obj(p).is_definite, text_len: len(obj(p).text) }), h, same),
  onCorrectionLearned: (h: (p: CorrectionLearnedEvent) => void) =>
    subscribe<CorrectionLearnedEvent, CorrectionLearnedEvent>("correction-learned", "info", "event_received-correction_learned",
      (p) => ({ frequency: obj(p).frequency, wrong_len: len(obj(p).wrong), corrected_len: len(obj(p).corrected) }), h, same),
  onPillTooltip: (h: (p: PillTooltipEvent) => void) =>
    subscribe<PillTooltipEvent, PillTooltipEvent>("pill-tooltip", "info", "event_received-pill_tooltip",
      (p) => ({ message_len: len(obj(p).message), duration_ms: obj(p).duration_ms, task_id: obj(p).task_id }), h, same),
  onRetryStateChanged: (h: (p: RetryStateEvent) => void) =>
    subscribe<RetryStateEvent, RetryStateEvent>("retry-state-changed", "info", "event_received-retry_state_changed",
      (p) => ({ entry_id: obj(p).entry_id, task_id: obj(p).task_id, status: obj(p).status }), h, same),
  onRetryComplete: (h: (p: RetryCompleteEvent) => void) =>
    subscribe<RetryCompleteEvent, RetryCompleteEvent>("retry-complete", "info", "event_received-retry_complete",
      (p) => ({ entry_id: obj(p).entry_id, task_id: obj(p).task_id, text_len: len(obj(p).text) }), h, same),
  onRetryError: (h: (p: RetryErrorEvent) => void) =>
    subscribe<RetryErrorEvent, RetryErrorEvent>("retry-error", "error", "event_received-retry_error",
      (p) => ({ entry_id: obj(p).entry_id, task_id: obj(p).task_id, error: obj(p).error }), h, same),
  onModelDownloadProgress: (h: (p: ModelDownloadProgressEvent) => void) =>
    subscribe<ModelDownloadProgressEvent, ModelDownloadProgressEvent>("model-download-progress", "debug", "event_received-model_download_progress",
      (p) => ({ model: obj(p).model, downloaded: obj(p).downloaded, total: obj(p).total, progress: obj(p).progress }), h, same),
  onModelDownloadComplete: (h: (model: string) => void) =>
    subscribe<unknown, string>("model-download-complete", "info", "event_received-model_download_complete", (p) => ({ model: obj(p).model }), h, modelOf),
  onModelDownloadCancelled: (h: (model: string) => void) =>
    subscribe<unknown, string>("model-download-cancelled", "info", "event_received-model_download_cancelled", (p) => ({ model: obj(p).model }), h, modelOf),
  onModelDownloadFailed: (h: (p: ModelDownloadFailedEvent) => void) =>
    subscribe<ModelDownloadFailedEvent, ModelDownloadFailedEvent>("model-download-failed", "warn", "event_received-model_download_failed",
      (p) => ({ model: obj(p).model, error_len: len(obj(p).error) }), h, same),
  onModelDeleted: (h: (model: string) => void) =>
    subscribe<unknown, string>("model-deleted", "info", "event_received-model_deleted", (p) => ({ model: obj(p).model }), h, modelOf),
  onPolishModelDownloadProgress: (h: (p: PolishModelDownloadProgressEvent) => void) =>
    subscribe<PolishModelDownloadProgressEvent, PolishModelDownloadProgressEvent>("polish-model-download-progress", "debug",
      "event_received-polish_model_download_progress",
      (p) => ({ model_id: obj(p).model_id, downloaded: obj(p).downloaded, total: obj(p).total, progress: obj(p).progress }), h, same),
  onPolishModelDownloadComplete: (h: (modelId: string) => void) =>
    subscribe<unknown, string>("polish-model-download-complete", "info", "event_received-polish_model_download_complete",
      (p) => ({ model_id: obj(p).model_id }), h, modelIdOf),
  onPolishModelDownloadCancelled: (h: (modelId: string) => void) =>
    subscribe<unknown, string>("polish-model-download-cancelled", "info", "event_received-polish_model_download_cancelled",
      (p) => ({ model_id: obj(p).model_id }), h, modelIdOf),
  onPolishModelDeleted: (h: () => void) =>
    subscribe<unknown, void>("polish-model-deleted", "info", "event_received-polish_model_deleted", null, h, () => undefined),
  onShortcutRegistrationFailed: (h: (p: ShortcutRegistrationFailedEvent) => void) =>
    subscribe<ShortcutRegistrationFailedEvent, ShortcutRegistrationFailedEvent>("shortcut-registration-failed", "error", "shortcut_registration_failed",
      (p) => ({ error: obj(p).error, profile_id: obj(p).profile_id }), h, same),
  onShortcutTriggered: (h: (p: ShortcutTriggeredEvent) => void) =>
    subscribe<ShortcutTriggeredEvent, ShortcutTriggeredEvent>("shortcut-triggered", "info", "event_received-shortcut_triggered",
      (p) => ({ state: obj(p).state, profile_id: obj(p).profile_id }), h, same),
  onHotkeyCaptured: (h: (hotkey: string) => void) =>
    subscribe<string, string>("hotkey-captured", "info", "event_received-hotkey_captured", (p) => ({ hotkey: p }), h, same),
  onHotkeyCaptureRejected: (h: (error: string) => void) =>
    subscribe<unknown, string>("hotkey-capture-rejected", "info", "event_received-hotkey_capture_rejected",
      (p) => ({ error_len: len(p) }), h, (p) => (typeof p === "string" ? p : "")),
  onSettingsChanged: (h: (settings: AppSettings) => void) =>
    subscribe<AppSettings, AppSettings>("settings-changed", "info", "event_received-settings_changed", null, h, same),

  /** Broadcasts an event from this page to every window. */
  emit: async (event: string, payload?: unknown): Promise<void> => {
    const bridge = getBridge();
    if (bridge.emit) await bridge.emit(event, payload ?? null);
    else await bridge.invoke("plugin:event|emit", { event, payload: payload ?? null });
  },
};
