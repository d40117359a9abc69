export type Theme = "light" | "dark";
export type ThemeMode = Theme | "system";

export const THEME_STORAGE_KEY = "murmex-theme";
const DARK_QUERY = "(prefers-color-scheme: dark)";

export function readStoredTheme(): Theme | undefined {
  try {
    const value = window.localStorage.getItem(THEME_STORAGE_KEY);
    return value === "light" || value === "dark" ? value : undefined;
  } catch {
    return undefined;
  }
}

export function systemTheme(): Theme {
  try {
    return window.matchMedia?.(DARK_QUERY).matches ? "dark" : "light";
  } catch {
    return "light";
  }
}

export function applyTheme(theme: Theme): void {
  document.documentElement.classList.toggle("dark", theme === "dark");
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // storage unavailable: the theme still applies
  }
}

export function applyThemeMode(mode: string): void {
  applyTheme(mode === "system" ? systemTheme() : mode === "dark" ? "dark" : "light");
}

export function applyStoredTheme(): void {
  applyTheme(readStoredTheme() ?? systemTheme());
}

export function watchSystemTheme(onChange: () => void): () => void {
  const mql = window.matchMedia?.(DARK_QUERY);
  if (!mql) return () => {};
  mql.addEventListener("change", onChange);
  return () => mql.removeEventListener("change", onChange);
}
