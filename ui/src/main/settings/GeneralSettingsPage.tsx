import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { settingsCommands, systemCommands } from "../../shared/commands";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import { setInterfaceLanguage, UI_LANGUAGES } from "../../shared/i18n";
import { Card, PageHeader, Segmented, Select, SettingRow, Switch, Tabs, Button } from "../components/ui";
import { showError } from "../components/toast";
import { getAppIdentifier } from "../components/platform";
import { initialPromptFor, RECOGNITION_LANGUAGES } from "../lib/recognitionLanguages";
import { normalizePillColor, normalizePillOpacity, PILL_COLOR_PRESETS, pillSizeKey } from "../lib/pillValues";
import { useSettingsContext } from "./SettingsProvider";
import { ColorPopover } from "./ColorPopover";

export type GeneralTab = "general" | "transcription";

const CLEARED_MS = 2500;

/** Logs a rejected change; the control keeps showing the stored value. */
function quietly(promise: Promise<unknown>): void {
  promise.catch(() => {
    // callCommand has logged it
  });
}

function subdomainLabel(t: (key: string, fallback: string) => string, id: string): string {
  return t(`model.domain.subdomain_${id}`, id.charAt(0).toUpperCase() + id.slice(1));
}

/** A text area that keeps what the user types while each edit travels to the backend and back. */
function GlossaryField({ value, placeholder, onChange }: { value: string; placeholder: string; onChange: (value: string) => void }) {
  const [draft, setDraft] = useState(value);
  const sent = useRef<string[]>([]);
  useEffect(() => {
    const index = sent.current.indexOf(value);
    if (index >= 0) sent.current.splice(0, index + 1);
    else setDraft(value);
  }, [value]);
  return (
    <textarea
      id="setting-glossary"
      className="text-area"
      placeholder={placeholder}
      value={draft}
      onChange={(e) => {
        setDraft(e.target.value);
        sent.current.push(e.target.value);
        onChange(e.target.value);
      }}
    />
  );
}

export function GeneralSettingsPage({ variant = "page", fixedTab }: { variant?: "page" | "modal"; fixedTab?: GeneralTab }) {
  const { t } = useTranslation();
  const { settings, updateSetting } = useSettingsContext();
  const [devices, setDevices] = useState<string[]>(["default"]);
  const [trayPlatform, setTrayPlatform] = useState(false);
  const [inhouse, setInhouse] = useState(false);
  const [tab, setTab] = useState<GeneralTab>(fixedTab ?? "general");
  const [subdomains, setSubdomains] = useState<string[]>([]);
  const [clearing, setClearing] = useState(false);
  const [opening, setOpening] = useState(false);
  const [cleared, setCleared] = useState(false);
  const clearedTimer = useRef<number | null>(null);

  useEffect(() => {
    systemCommands.getAudioDevices().then(setDevices, (error) => UiLogger.error("failed_to_get_audio_devices", { error: errorText(error) }));
    systemCommands.getPlatform().then(
      (platform) => setTrayPlatform(platform === "macos" || platform === "linux"),
      (error) => UiLogger.error("failed_to_get_platform", { error: errorText(error) }),
    );
    getAppIdentifier().then(
      (id) => setInhouse(typeof id === "string" && id.endsWith(".inhouse")),
      (error) => UiLogger.error("failed_to_get_app_identifier", { error: errorText(error) }),
    );
    return () => {
      if (clearedTimer.current !== null) window.clearTimeout(clearedTimer.current);
    };
  }, []);

  const domain = settings?.stt_engine_work_domain;
  useEffect(() => {
    if (!domain || domain === "general") return;
    settingsCommands.getAvailableSubdomains(domain).then(setSubdomains, (error) =>
      UiLogger.error("failed_to_get_available_subdomains", { error: errorText(error) }),
    );
  }, [domain]);

  if (!settings) return null;
  const shownTab = fixedTab ?? tab;

  const chooseInterfaceLanguage = async (code: string) => {
    await setInterfaceLanguage(code);
    quietly(updateSetting("language", code));
  };

  const chooseRecognitionLanguage = async (code: string) => {
    try {
      await updateSetting("stt_engine_language", code);
      await updateSetting("stt_engine_initial_prompt", initialPromptFor(code));
    } catch {
      // logged by callCommand
    }
  };

  const chooseDomain = async (next: string) => {
    await updateSetting("stt_engine_work_domain", next);
    if (next !== "general") {
      const list = await settingsCommands.getAvailableSubdomains(next);
      setSubdomains(list);
      if (list.includes("general")) await updateSetting("stt_engine_work_subdomain", "general");
    } else {
      setSubdomains([]);
      await updateSetting("stt_engine_work_subdomain", "general");
    }
  };

  const clearMemory = async () => {
    setClearing(true);
    try {
      await settingsCommands.clearCorrectionMemory();
      setCleared(true);
      if (clearedTimer.current !== null) window.clearTimeout(clearedTimer.current);
      clearedTimer.current = window.setTimeout(() => {
        clearedTimer.current = null;
        setCleared(false);
      }, CLEARED_MS);
    } catch (error) {
      UiLogger.error("failed_to_clear_correction_memory", { error: errorText(error) });
      showError(t("general.privacy.correctionMemoryClearError"));
    } finally {
      setClearing(false);
    }
  };

  const openMemoryFolder = async () => {
    setOpening(true);
    try {
      await settingsCommands.openCorrectionMemoryDirectory();
    } catch (error) {
      UiLogger.error("failed_to_open_correction_memory_directory", { error: errorText(error) });
      showError(t("general.privacy.correctionMemoryOpenError"), errorText(error));
    } finally {
      setOpening(false);
    }
  };

  const color = normalizePillColor(settings.pill_background_color);
  const opacity = normalizePillOpacity(settings.pill_background_opacity);
  const pillSize = typeof settings.pill_size === "number" ? settings.pill_size : 2;

  const general = (
    <>
      <Card title={t("general.language.title")} description={t("general.language.description")}>
        <SettingRow label={t("general.language.select")} htmlFor="setting-language">
          <Select
            id="setting-language"
            label={t("general.language.select")}
            value={settings.language ?? "auto"}
            onChange={(v) => void chooseInterfaceLanguage(v)}
            options={[
              { value: "auto", label: t("general.language.auto") },
              ...UI_LANGUAGES.map((l) => ({ value: l.code, label: `${l.nativeName} (${l.englishName})` })),
            ]}
          />
        </SettingRow>
      </Card>

      <Card title={t("general.startup.title")} description={t("general.startup.description")}>
        <SettingRow label={t("general.startup.autoStart")} description={t("general.startup.autoStartDesc")}>
          <Switch label={t("general.startup.autoStart")} checked={settings.auto_start ?? false} onChange={(v) => quietly(updateSetting("auto_start", v))} />
        </SettingRow>
        <SettingRow label={t("general.startup.recordingSound")} description={t("general.startup.recordingSoundDesc")}>
          <Switch label={t("general.startup.recordingSound")} checked={settings.beep_on_record ?? false} onChange={(v) => quietly(updateSetting("beep_on_record", v))} />
        </SettingRow>
        {trayPlatform && (
          <SettingRow label={t("general.startup.stayInTray")} description={t("general.startup.stayInTrayDesc")}>
            <Switch label={t("general.startup.stayInTray")} checked={settings.stay_in_tray ?? false} onChange={(v) => quietly(updateSetting("stay_in_tray", v))} />
          </SettingRow>
        )}
      </Card>

      <Card title={t("general.display.title")} description={t("general.display.description")}>
        <SettingRow label={t("general.display.themeMode")}>
          <Segmented
            label={t("general.display.themeMode")}
            value={settings.theme_mode ?? "system"}
            onChange={(v) => quietly(updateSetting("theme_mode", v))}
            options={[
              { value: "system", label: t("general.display.themeSystem") },
              { value: "light", label: t("general.display.themeLight") },
              { value: "dark", label: t("general.display.themeDark") },
            ]}
          />
        </SettingRow>
        <SettingRow label={t("general.pill.title")} htmlFor="setting-pill-position">
          <Select
            id="setting-pill-position"
            label={t("general.pill.title")}
            value={settings.pill_position ?? ""}
            onChange={(v) => quietly(updateSetting("pill_position", v))}
            options={[
              ...(settings.pill_position ? [] : [{ value: "", label: "—" }]),
              { value: "top-left", label: t("general.pill.topLeft") },
              { value: "top-center", label: t("general.pill.topCenter") },
              { value: "top-right", label: t("general.pill.topRight") },
              { value: "bottom-left", label: t("general.pill.bottomLeft") },
              { value: "bottom-center", label: t("general.pill.bottomCenter") },
              { value: "bottom-right", label: t("general.pill.bottomRight") },
            ]}
          />
        </SettingRow>
        <SettingRow label={t("general.display.pillSize")} description={t("general.display.pillSizeDesc")}>
          <div className="slider-row">
            <input
              type="range"
              className="slider"
              min={1}
              max={5}
              step={1}
              aria-label={t("general.display.pillSize")}
              value={pillSize}
              onChange={(e) => quietly(updateSetting("pill_size", Number(e.target.value)))}
            />
            <span className="slider-row__value" data-testid="pill-size-name">
              {t(pillSizeKey(pillSize))}
            </span>
          </div>
        </SettingRow>
        <SettingRow label={t("general.display.pillBackgroundColor")} description={t("general.display.pillBackgroundColorDesc")}>
          <div className="swatches">
            {PILL_COLOR_PRESETS.map((preset) => (
              <button
                key={preset.value}
                type="button"
                className={`swatch ${preset.value === color ? "swatch--selected" : ""}`}
                style={{ background: preset.value }}
                aria-label={t(preset.labelKey)}
                aria-pressed={preset.value === color}
                title={t(preset.labelKey)}
                onClick={() => quietly(updateSetting("pill_background_color", normalizePillColor(preset.value)))}
              />
            ))}
            <ColorPopover
              color={color}
              label={t("general.display.pillBackgroundColor.custom")}
              onPick={(value) => quietly(updateSetting("pill_background_color", normalizePillColor(value)))}
            />
            <span className="swatches__value" data-testid="pill-color-value">
              {color.toUpperCase()}
            </span>
          </div>
        </SettingRow>
        <SettingRow label={t("general.display.pillBackgroundOpacity")} description={t("general.display.pillBackgroundOpacityDesc")}>
          <div className="slider-row">
            <input
              type="range"
              className="slider"
              min={0.2}
              max={1}
              step={0.05}
              aria-label={t("general.display.pillBackgroundOpacity")}
              value={opacity}
              onChange={(e) => quietly(updateSetting("pill_background_opacity", normalizePillOpacity(Number(e.target.value))))}
            />
            <span className="slider-row__value" data-testid="pill-opacity-value">
              {Math.round(opacity * 100)}%
            </span>
          </div>
        </SettingRow>
        <SettingRow label={t("general.display.indicatorMode")}>
          <Segmented
            label={t("general.display.indicatorMode")}
            value={settings.pill_indicator_mode ?? ""}
            onChange={(v) => quietly(updateSetting("pill_indicator_mode", v))}
            options={[
              { value: "always", label: t("general.display.alwaysShow") },
              { value: "when_recording", label: t("general.display.showWhenRecording") },
              { value: "never", label: t("general.display.neverShow") },
            ]}
          />
        </SettingRow>
      </Card>

      <Card title={t("general.privacy.title")} description={t("general.privacy.description")}>
        <SettingRow label={t("general.privacy.analytics")} description={t("general.privacy.analyticsDesc")}>
          <Switch label={t("general.privacy.analytics")} checked={settings.analytics_opt_in ?? false} onChange={(v) => quietly(updateSetting("analytics_opt_in", v))} />
        </SettingRow>
        <SettingRow label={t("general.privacy.correctionMemory")} description={t("general.privacy.correctionMemoryDesc")}>
          <Switch
            label={t("general.privacy.correctionMemory")}
            checked={settings.correction_memory_enabled ?? true}
            onChange={(v) => quietly(updateSetting("correction_memory_enabled", v))}
          />
        </SettingRow>
        <SettingRow label={t("general.privacy.correctionMemoryClear")} description={t("general.privacy.correctionMemoryClearDesc")}>
          <Button variant="outline" size="sm" disabled={clearing} onClick={() => void clearMemory()} data-testid="clear-correction-memory">
            {cleared ? t("general.privacy.correctionMemoryCleared") : t("general.privacy.correctionMemoryClearAction")}
          </Button>
        </SettingRow>
        {inhouse && (
          <SettingRow label={t("general.privacy.correctionMemoryOpen")} description={t("general.privacy.correctionMemoryOpenDesc")}>
            <Button variant="outline" size="sm" disabled={opening} onClick={() => void openMemoryFolder()}>
              {t("general.privacy.correctionMemoryOpenAction")}
            </Button>
          </SettingRow>
        )}
      </Card>
    </>
  );

  const domainValue = settings.stt_engine_work_domain ?? "general";
  const transcription = (
    <>
      <Card title={t("general.audio.title")} description={t("general.audio.description")}>
        <SettingRow label={t("general.audio.inputDevice")} htmlFor="setting-device">
          <Select
            id="setting-device"
            label={t("general.audio.inputDevice")}
            value={settings.audio_device ?? "default"}
            onChange={(v) => quietly(updateSetting("audio_device", v))}
            options={devices.map((name) => ({ value: name, label: name === "default" ? t("general.audio.systemDefault") : name }))}
          />
        </SettingRow>
      </Card>

      <Card title={t("general.transcription.outputLanguage")} description={t("general.transcription.outputLanguageDesc")}>
        <SettingRow label={t("model.active.language")} htmlFor="setting-stt-language">
          <Select
            id="setting-stt-language"
            label={t("model.active.language")}
            value={settings.stt_engine_language ?? "auto"}
            onChange={(v) => void chooseRecognitionLanguage(v)}
            options={RECOGNITION_LANGUAGES.map((l) => ({ value: l.code, label: l.label }))}
          />
        </SettingRow>
      </Card>

      <Card
        title={t("general.audio.processing")}
        description={t("general.audio.processingDesc")}
      >
        <SettingRow label={t("general.audio.denoise")}>
          <Segmented
            label={t("general.audio.denoise")}
            value={settings.denoise_mode ?? "off"}
            onChange={(v) => quietly(updateSetting("denoise_mode", v))}
            options={[
              { value: "auto", label: t("general.audio.denoiseAuto") },
              { value: "on", label: t("general.audio.denoiseOn") },
              { value: "off", label: t("general.audio.denoiseOff") },
            ]}
          />
        </SettingRow>
        <SettingRow
          label={t("general.audio.vad")}
          description={t("general.audio.vadDesc")}
        >
          <Switch label={t("general.audio.vad")} checked={settings.vad_enabled ?? false} onChange={(v) => quietly(updateSetting("vad_enabled", v))} />
        </SettingRow>
        <SettingRow label={t("general.audio.contextAware")} description={t("general.audio.contextAwareDesc")}>
          <Switch
            label={t("general.audio.contextAware")}
            checked={settings.window_context_enabled ?? false}
            onChange={(v) => quietly(updateSetting("window_context_enabled", v))}
          />
        </SettingRow>
        {settings.stt_engine === "ane" && (
          <SettingRow
            label={t("general.audio.streaming")}
            description={t("general.audio.streamingDesc")}
          >
            <Switch
              label={t("general.audio.streaming")}
              checked={settings.ane_streaming_enabled ?? false}
              onChange={(v) => quietly(updateSetting("ane_streaming_enabled", v))}
            />
          </SettingRow>
        )}
      </Card>

      <Card title={t("general.transcription.domainTitle")} description={t("general.transcription.domainDesc")}>
        <SettingRow label={t("model.domain.domain")} htmlFor="setting-domain">
          <Select
            id="setting-domain"
            label={t("model.domain.domain")}
            value={domainValue}
            onChange={(v) => quietly(chooseDomain(v))}
            options={["general", "it", "legal", "medical"].map((id) => ({ value: id, label: t(`model.domain.domain_${id}`) }))}
          />
        </SettingRow>
        {domainValue !== "general" && subdomains.length > 0 && (
          <SettingRow label={t("model.domain.subdomain")} htmlFor="setting-subdomain">
            <Select
              id="setting-subdomain"
              label={t("model.domain.subdomain")}
              value={settings.stt_engine_work_subdomain || "general"}
              onChange={(v) => quietly(updateSetting("stt_engine_work_subdomain", v))}
              options={subdomains.map((id) => ({ value: id, label: subdomainLabel(t, id) }))}
            />
          </SettingRow>
        )}
        <div className="setting-stack">
          <label className="setting-row__label" htmlFor="setting-glossary">
            {t("model.domain.glossary")}
          </label>
          <p className="setting-row__description">{t("model.domain.glossaryDesc")}</p>
          <GlossaryField
            value={settings.stt_engine_user_glossary ?? ""}
            placeholder={t("model.domain.glossaryPlaceholder")}
            onChange={(v) => quietly(updateSetting("stt_engine_user_glossary", v))}
          />
        </div>
      </Card>
    </>
  );

  return (
    <div className={`settings-page settings-page--${variant}`}>
      {variant === "page" && <PageHeader title={t("general.title")} description={t("general.description")} />}
      {!fixedTab && (
        <Tabs
          label={t("general.title")}
          value={tab}
          onChange={(v) => setTab(v as GeneralTab)}
          tabs={[
            { value: "general", label: t("general.tabs.general") },
            { value: "transcription", label: t("general.tabs.transcription") },
          ]}
        />
      )}
      <div className="settings-page__cards">{shownTab === "general" ? general : transcription}</div>
    </div>
  );
}
