import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { settingsCommands } from "../../shared/commands";
import { events } from "../../shared/events";
import type { AppSettings } from "../../shared/types";
import { useEventSubscriptions } from "../components/useEventSubscriptions";

export interface SettingsContextValue {
  settings: AppSettings | null;
  loading: boolean;
  polishAvailable: boolean;
  updateSetting: (key: string, value: unknown) => Promise<void>;
}

const SettingsContext = createContext<SettingsContextValue | null>(null);

/**
 * Holds the settings record: loaded once, replaced whole by every
 * "settings-changed". Changes go to the backend and come back through the event.
 */
export function SettingsProvider({ children }: { children: ReactNode }) {
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let alive = true;
    settingsCommands
      .getSettings()
      .then((record) => {
        if (alive) setSettings(record);
      })
      .catch(() => {
        // logged by callCommand; the next "settings-changed" fills the record
      })
      .finally(() => {
        if (alive) setLoading(false);
      });
    return () => {
      alive = false;
    };
  }, []);

  useEventSubscriptions(() => [events.onSettingsChanged((record) => setSettings(record))], []);

  const updateSetting = useCallback(async (key: string, value: unknown) => {
    await settingsCommands.updateSettings(key, value);
  }, []);

  const value = useMemo<SettingsContextValue>(
    () => ({
      settings,
      loading,
      polishAvailable: Boolean(settings && (settings.cloud_polish_enabled === true || (settings.polish_model ?? "") !== "")),
      updateSetting,
    }),
    [settings, loading, updateSetting],
  );

  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}

export function useSettingsContext(): SettingsContextValue {
  const value = useContext(SettingsContext);
  if (!value) throw new Error("useSettingsContext must be used within a SettingsProvider");
  return value;
}
