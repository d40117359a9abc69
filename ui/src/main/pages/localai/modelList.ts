import type { ModelInfo } from "../../../shared/types";

const UI_LANGUAGES = ["en", "zh", "ja", "ko", "fr", "de", "es", "pt", "ru", "it"];

/** Highest speed + accuracy first; equal sums keep the command's order. */
export function sortSpeechModels(models: ModelInfo[]): ModelInfo[] {
  return models
    .map((m, i) => ({ m, i }))
    .sort((a, b) => b.m.speed_score + b.m.accuracy_score - (a.m.speed_score + a.m.accuracy_score) || a.i - b.i)
    .map(({ m }) => m);
}

/** The translation key of a language's name, or the code in capitals. */
export function languageChip(code: string): { key: string } | { text: string } {
  const lower = code.toLowerCase();
  return UI_LANGUAGES.includes(lower) ? { key: `localAi.language.${lower}` } : { text: code.toUpperCase() };
}

/** Filled bars of a five-bar meter for a 0-10 score. */
export function filledBars(score: number): number {
  return Math.max(0, Math.min(5, Math.round(score / 2)));
}

/** The model the setting should name: null when it is fine or nothing is downloaded. */
export function replacementModel(models: ModelInfo[], setting: string | undefined): string | null {
  const downloaded = models.filter((m) => m.downloaded);
  if (downloaded.length === 0) return null;
  if (downloaded.some((m) => m.name === setting)) return null;
  return downloaded[0].name;
}
