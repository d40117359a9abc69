import type { ModelInfo } from "../../shared/types";

/** Recognition languages of the onboarding's language step, in display order; `label` is the English name. */
export const ONBOARDING_LANGUAGES: { code: string; label: string }[] = [
  { code: "auto", label: "Auto" },
  { code: "en-US", label: "English" },
  { code: "zh-CN", label: "Chinese (Simplified)" },
  { code: "zh-TW", label: "Chinese (Traditional)" },
  { code: "yue-CN", label: "Cantonese" },
  { code: "es-ES", label: "Spanish" },
  { code: "fr-FR", label: "French" },
  { code: "de-DE", label: "German" },
  { code: "ja-JP", label: "Japanese" },
  { code: "ko-KR", label: "Korean" },
  { code: "pt-BR", label: "Portuguese" },
  { code: "ru-RU", label: "Russian" },
  { code: "ar-SA", label: "Arabic" },
  { code: "hi-IN", label: "Hindi" },
  { code: "it-IT", label: "Italian" },
  { code: "nl-NL", label: "Dutch" },
  { code: "pl-PL", label: "Polish" },
  { code: "tr-TR", label: "Turkish" },
  { code: "vi-VN", label: "Vietnamese" },
  { code: "th-TH", label: "Thai" },
  { code: "id-ID", label: "Indonesian" },
];

/** The text key of a recognition language's name in the interface language. */
export function languageNameKey(code: string): string {
  return `onboarding.language.name.${code}`;
}

const PRIMARY_TO_CODE: Record<string, string> = {
  yue: "yue-CN",
  ja: "ja-JP",
  ko: "ko-KR",
  en: "en-US",
  es: "es-ES",
  fr: "fr-FR",
  de: "de-DE",
  pt: "pt-BR",
  ru: "ru-RU",
  ar: "ar-SA",
  hi: "hi-IN",
  it: "it-IT",
  nl: "nl-NL",
  pl: "pl-PL",
  tr: "tr-TR",
  vi: "vi-VN",
  th: "th-TH",
  id: "id-ID",
};

const TRADITIONAL_MARKERS = new Set(["hant", "tw", "hk", "mo"]);

/** Maps a browser language tag to a recognition language of the onboarding list, or "auto". */
export function detectRecognitionLanguage(tag: string | undefined | null): string {
  if (!tag) return "auto";
  const subtags = tag.split(/[-_]/).map((s) => s.toLowerCase());
  const primary = subtags[0];
  if (primary === "zh") return subtags.slice(1).some((s) => TRADITIONAL_MARKERS.has(s)) ? "zh-TW" : "zh-CN";
  return PRIMARY_TO_CODE[primary] ?? "auto";
}

/**
 * The model the onboarding downloads; `models` is null when the model list could not be read.
 * "auto" stands for the desktop's language (`desktop`, the web view's own), as the start-up
 * download reads it from the locale: a first start fetches one model, not two.
 */
export function chooseOnboardingModel(models: ModelInfo[] | null, language: string | undefined, desktop?: string): string {
  if (models?.some((m) => m.name === "ane-parakeet")) return "ane-parakeet";
  let lang = language || "auto";
  if (lang === "auto") lang = detectRecognitionLanguage(desktop || "en-US");
  if (lang !== "auto" && /^(zh|yue|ja|ko|en)/.test(lang)) return "sense-voice-small";
  return "whisper-base";
}

export function engineForModel(model: string): string {
  if (model === "ane-parakeet") return "ane";
  if (model.startsWith("sense-voice")) return "sensevoice";
  return "whisper";
}

const DISPLAY_NAMES: Record<string, string> = {
  "ane-parakeet": "Parakeet (Apple Neural Engine)",
  "sense-voice-small": "SenseVoice Small",
  "whisper-base": "Whisper Base",
  "whisper-small": "Whisper Small",
};

export function modelDisplayName(model: string): string {
  return DISPLAY_NAMES[model] ?? model;
}

const MIB = 1024 * 1024;
const GIB = 1024 * MIB;

export function formatBytes(bytes: number): string {
  if (!(bytes > 0)) return "0 MB";
  if (bytes >= GIB) {
    const gb = Math.round((bytes / GIB) * 10) / 10;
    return `${Number.isInteger(gb) ? gb.toFixed(0) : gb.toFixed(1)} GB`;
  }
  return `${Math.round(bytes / MIB)} MB`;
}

export interface DownloadState {
  percent: number;
  downloaded: number;
  total: number;
  done: boolean;
}

export function isModelReady(state: DownloadState | undefined, recommendedDownloaded: boolean): boolean {
  return Boolean(state?.done) || recommendedDownloaded || (state?.percent ?? 0) >= 100;
}

export const BIG_DOWNLOAD_BYTES = MIB;

export const ONBOARDING_STEP_COUNT = 6;
export const MODEL_STEP_INDEX = 3;

/** Whether the modal's primary button is usable on a step. */
export function canGoNext(step: number, chosenModel: string | null, modelReady: boolean): boolean {
  return step !== MODEL_STEP_INDEX || (chosenModel !== null && modelReady);
}
