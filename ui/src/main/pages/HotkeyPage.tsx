import { useState } from "react";
import { useTranslation } from "react-i18next";
import { hotkeyCommands } from "../../shared/commands";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import type { ShortcutProfile, TriggerMode } from "../../shared/types";
import { Button, Card, PageHeader, Segmented, SettingRow, Switch } from "../components/ui";
import { HotkeyInput } from "../components/HotkeyInput";
import { hotkeyErrorText } from "../lib/hotkey";
import { showError } from "../components/toast";
import { useSettingsContext } from "../settings/SettingsProvider";

const TRIGGER_MODES: TriggerMode[] = ["hold", "toggle", "double_tap"];

/** The dictate profile, Auto-Refine and the custom profile (the riff profile stays hidden). */
export function HotkeyPage({ variant = "page" }: { variant?: "page" | "modal" }) {
  const { t } = useTranslation();
  const { settings, updateSetting } = useSettingsContext();
  const [busy, setBusy] = useState(false);
  if (!settings) return null;
  const profiles = settings.shortcut_profiles;
  const dictate = profiles?.dictate;
  const custom = profiles?.custom;

  const run = async (event: string, work: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await work();
    } catch (err) {
      const text = errorText(err);
      UiLogger.error(event, { error: text });
      showError(text ? hotkeyErrorText(t, text) : `${t("hotkey.capture.failed")}: ${text}`);
    } finally {
      setBusy(false);
    }
  };

  // The dictate profile never carries a template; the custom one keeps its own.
  const updateDictate = (change: Partial<ShortcutProfile>) =>
    dictate &&
    run("shortcut_profile_update_failed", () =>
      hotkeyCommands.updateProfile("dictate", { ...dictate, ...change, action: { Record: { polish_template_id: null } } }),
    );
  const updateCustom = (change: Partial<ShortcutProfile>) =>
    custom && run("shortcut_profile_update_failed", () => hotkeyCommands.updateProfile("custom", { ...custom, ...change }));

  const modeChoice = (profileKey: string, profile: ShortcutProfile, onChange: (mode: TriggerMode) => void) => (
    <div data-testid={`trigger-mode-${profileKey}`}>
      <Segmented
        label={t("hotkey.triggerMode")}
        value={profile.trigger_mode}
        onChange={(v) => onChange(v as TriggerMode)}
        options={TRIGGER_MODES.map((m) => ({ value: m, label: t(`hotkey.trigger.${m}`) }))}
      />
    </div>
  );

  return (
    <div className={`settings-page settings-page--${variant}`}>
      {variant === "page" && <PageHeader title={t("hotkey.title")} description={t("hotkey.description")} />}
      {dictate && (
        <Card title={t("hotkey.profile.dictate")} description={t("hotkey.profile.dictateDesc")}>
          <SettingRow label={t("hotkey.shortcut")}>
            <HotkeyInput profileKey="dictate" value={dictate.hotkey} onChange={(hotkey) => void updateDictate({ hotkey })} />
          </SettingRow>
          <SettingRow label={t("hotkey.triggerMode")} description={t(`hotkey.triggerDesc.${dictate.trigger_mode}`)}>
            {modeChoice("dictate", dictate, (trigger_mode) => void updateDictate({ trigger_mode }))}
          </SettingRow>
          <SettingRow label={t("hotkey.autoRefine")} description={t("hotkey.autoRefineDesc")}>
            <Switch
              label={t("hotkey.autoRefine")}
              checked={settings.refinement_enabled ?? false}
              onChange={(v) =>
                void updateSetting("refinement_enabled", v).catch((err) =>
                  UiLogger.error("refinement_update_failed", { error: errorText(err) }),
                )
              }
            />
          </SettingRow>
        </Card>
      )}
      <Card
        title={t("hotkey.profile.custom")}
        description={t("hotkey.profile.customDesc")}
        actions={
          custom ? (
            <Button
              variant="danger"
              size="sm"
              disabled={busy}
              data-testid="delete-custom-profile"
              onClick={() => void run("custom_profile_delete_failed", () => hotkeyCommands.deleteCustom())}
            >
              {t("hotkey.custom.delete")}
            </Button>
          ) : undefined
        }
      >
        {custom ? (
          <>
            <SettingRow label={t("hotkey.shortcut")}>
              <HotkeyInput profileKey="custom" value={custom.hotkey} onChange={(hotkey) => void updateCustom({ hotkey })} />
            </SettingRow>
            <SettingRow label={t("hotkey.triggerMode")} description={t(`hotkey.triggerDesc.${custom.trigger_mode}`)}>
              {modeChoice("custom", custom, (trigger_mode) => void updateCustom({ trigger_mode }))}
            </SettingRow>
          </>
        ) : (
          <Button
            variant="outline"
            disabled={busy}
            data-testid="create-custom-profile"
            onClick={() =>
              void run("custom_profile_create_failed", () =>
                hotkeyCommands.createCustom({ hotkey: "", trigger_mode: "toggle", action: { Record: { polish_template_id: null } } }),
              )
            }
          >
            {t("hotkey.custom.create")}
          </Button>
        )}
      </Card>
    </div>
  );
}
