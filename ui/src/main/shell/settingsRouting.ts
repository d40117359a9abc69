export type SettingsSection = "basics" | "recording" | "transcription" | "models" | "cloud" | "permissions";

export const SETTINGS_PATHS = ["/settings", "/hotkey", "/private-ai", "/cloud", "/permission"];

export function isSettingsPath(path: string): boolean {
  return SETTINGS_PATHS.includes(path);
}

export function sectionForPath(path: string): SettingsSection {
  switch (path) {
    case "/hotkey":
      return "recording";
    case "/private-ai":
      return "models";
    case "/cloud":
      return "cloud";
    case "/permission":
      return "permissions";
    default:
      return "basics";
  }
}
