import { useEffect, useRef } from "react";
import { applyThemeMode, watchSystemTheme } from "../../shared/theme";
import { useSettingsContext } from "../settings/SettingsProvider";

/** Applies the settings' theme mode, and follows the system while the mode is "system". */
export function ThemeSync() {
  const { settings } = useSettingsContext();
  const mode = settings?.theme_mode ?? "system";
  const modeRef = useRef(mode);
  modeRef.current = mode;

  useEffect(() => {
    // Until the record has loaded, the theme stored before the first render stays.
    if (settings) applyThemeMode(mode);
  }, [mode, settings]);

  useEffect(
    () =>
      watchSystemTheme(() => {
        if (modeRef.current === "system") applyThemeMode("system");
      }),
    [],
  );
  return null;
}
