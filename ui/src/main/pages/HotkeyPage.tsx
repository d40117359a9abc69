import { useTranslation } from "react-i18next";
import { Card, PageHeader, SettingRow } from "../components/ui";
import { HotkeyInput } from "../components/HotkeyInput";
import { useSettingsContext } from "../settings/SettingsProvider";

/** The shortcut profiles with their hotkeys. */
export function HotkeyPage({ variant = "page" }: { variant?: "page" | "modal" }) {
  const { t } = useTranslation();
  const { settings } = useSettingsContext();
  if (!settings) return null;
  const profiles = settings.shortcut_profiles;
  const keys = (["dictate", "riff", "custom"] as const).filter((k) => profiles?.[k]);
  return (
    <div className={`settings-page settings-page--${variant}`}>
      {variant === "page" && <PageHeader title={t("hotkey.title")} description={t("hotkey.description")} />}
      <Card>
        {keys.map((key) => {
          const profile = profiles![key]!;
          return (
            <SettingRow
              key={key}
              label={t(`hotkey.profile.${key}`)}
              description={`${t(`hotkey.profile.${key}Desc`, "")}${t(`hotkey.profile.${key}Desc`, "") ? " · " : ""}${t("hotkey.triggerMode")}: ${t(`hotkey.trigger.${profile.trigger_mode}`)}`}
            >
              <HotkeyInput profileKey={key} value={profile.hotkey} />
            </SettingRow>
          );
        })}
      </Card>
    </div>
  );
}
