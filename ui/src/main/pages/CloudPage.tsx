import { useEffect, useId, useState } from "react";
import { useTranslation } from "react-i18next";
import { settingsCommands } from "../../shared/commands";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import type { CloudConnectionCheckResult, CloudProviderConfig, CloudProviderSchemas, CloudSttConfig, ProviderSchema } from "../../shared/types";
import { Button, Card, PageHeader, Select, SettingRow, Switch, Tabs } from "../components/ui";
import { openExternal, reportOpenFailure } from "../components/platform";
import { useSettingsContext } from "../settings/SettingsProvider";
import "../../styles/cloud.css";

type Config = Record<string, unknown>;
type Errors = Record<string, string>;
type CheckResult = Pick<CloudConnectionCheckResult, "ok"> & { kind?: string; message?: string };

const SUPPORT_MAIL = "support@murmex.app";
const supportLink = (subject: string) => `mailto:${SUPPORT_MAIL}?subject=${encodeURIComponent(subject)}`;

const KEY_PAGES: Record<string, string> = {
  anthropic: "https://console.anthropic.com/settings/keys",
  openai: "https://platform.openai.com/api-keys",
  cerebras: "https://cloud.cerebras.ai/platform",
  openrouter: "https://openrouter.ai/settings/keys",
};

/** Speed, badge and tagline of a polish provider's card. */
export const POLISH_CARDS: Record<string, { speed: number; badge?: string; tagline: string }> = {
  cerebras: { speed: 10, badge: "recommended", tagline: "fastest" },
  anthropic: { speed: 6, tagline: "quality" },
  openai: { speed: 6, tagline: "allRounder" },
  openrouter: { speed: 5, tagline: "manyModels" },
};

export function newSttConfig(id: string): CloudSttConfig {
  return { enabled: false, provider_type: id, api_key: "", app_id: "", base_url: "", model: "", language: "" };
}
export function newPolishConfig(id: string): CloudProviderConfig {
  return { enabled: false, provider_type: id, api_key: "", base_url: "", model: "", enable_thinking: false, verified: false };
}

function isAbsoluteUrl(text: string): boolean {
  try {
    return Boolean(new URL(text).protocol);
  } catch {
    return false;
  }
}

/** Field errors of a configuration against its provider's schema. */
export function validateConfig(config: Config, schema: ProviderSchema, required: (name: string) => string, invalidUrl: string): Errors {
  const errors: Errors = {};
  for (const field of schema.fields) {
    const value = String(config[field.key] ?? "");
    if (field.required && value.trim() === "") errors[field.key] = required(field.name);
  }
  const url = String(config.base_url ?? "");
  if (url.trim() !== "" && !isAbsoluteUrl(url.trim())) errors.base_url = invalidUrl;
  return errors;
}

/** The cloud speech and polish providers: switches, credentials and connection checks. */
export function CloudPage({ variant = "page", initialTab }: { variant?: "page" | "modal"; initialTab?: string }) {
  const { t } = useTranslation();
  const [tab, setTab] = useState(initialTab === "polish" ? "polish" : "stt");
  const [schemas, setSchemas] = useState<CloudProviderSchemas | null>(null);

  useEffect(() => setTab(initialTab === "polish" ? "polish" : "stt"), [initialTab]);
  useEffect(() => {
    setSchemas(null);
    settingsCommands.getCloudProviderSchemas().then(setSchemas, (error) =>
      UiLogger.error("failed_to_load_provider_schemas", { error: errorText(error) }),
    );
  }, [tab]);

  return (
    <div className={`settings-page settings-page--${variant}`} data-cloud-tab={tab}>
      {variant === "page" && <PageHeader title={t("cloud.title")} description={t("cloud.description")} />}
      <Tabs
        label={t("cloud.title")}
        value={tab}
        onChange={setTab}
        tabs={[
          { value: "stt", label: t("cloud.tabs.stt") },
          { value: "polish", label: t("cloud.tabs.polish") },
        ]}
      />
      {schemas && (tab === "stt" ? <SttTab providers={schemas.stt} /> : <PolishTab providers={schemas.polish} />)}
    </div>
  );
}

/** Errors, check result and check state of one tab, with the shared editing rules. */
function useProviderForm(kind: "stt" | "polish") {
  const { t } = useTranslation();
  const [errors, setErrors] = useState<Errors>({});
  const [result, setResult] = useState<CheckResult | null>(null);
  const [checking, setChecking] = useState(false);
  const validate = (config: Config, schema: ProviderSchema) =>
    validateConfig(config, schema, (fieldName) => t("cloud.validation.required", { fieldName }), t("cloud.validation.invalidUrl"));

  const onFieldEdited = (key: string, value: string, schema: ProviderSchema, enabled: boolean) => {
    setResult(null);
    setErrors((old) => {
      const next = { ...old };
      if (key === "base_url") {
        if (value.trim() !== "" && !isAbsoluteUrl(value.trim())) next.base_url = t("cloud.validation.invalidUrl");
        else delete next.base_url;
      } else if (enabled && value.trim() !== "" && schema.fields.find((f) => f.key === key)?.required) {
        delete next[key];
      }
      return next;
    });
  };

  // An empty required field is an error once the user has left it; until
  // then the page only says what it needs.
  const onFieldLeft = (key: string, value: string, schema: ProviderSchema) => {
    const field = schema.fields.find((f) => f.key === key);
    if (!field?.required || value.trim() !== "") return;
    setErrors((old) => ({ ...old, [key]: t("cloud.validation.required", { fieldName: field.name }) }));
  };

  const runCheck = async (config: Config, schema: ProviderSchema, onOk?: () => Promise<void>) => {
    const found = validate(config, schema);
    if (Object.keys(found).length > 0) {
      setErrors(found);
      setResult({ ok: false, kind: found.base_url ? "invalid_url" : "missing_required" });
      return;
    }
    setChecking(true);
    setResult(null);
    try {
      const r = (await (kind === "stt" ? settingsCommands.checkActiveCloudSttConfig() : settingsCommands.checkActiveCloudPolishConfig())) as CheckResult;
      setResult(r);
      if (r.ok && onOk) await onOk();
    } catch (error) {
      setResult({ ok: false, kind: "provider_error", message: errorText(error) });
    } finally {
      setChecking(false);
    }
  };

  return { errors, setErrors, result, setResult, checking, validate, onFieldEdited, onFieldLeft, runCheck };
}

function ProviderFields({ schema, config, errors, onChange, onLeave, fields }: {
  schema: ProviderSchema;
  config: Config;
  errors: Errors;
  onChange: (key: string, value: string) => void;
  onLeave: (key: string, value: string) => void;
  fields?: ProviderSchema["fields"];
}) {
  const { t } = useTranslation();
  const [shown, setShown] = useState<Record<string, boolean>>({});
  const uid = useId();
  return (
    <div className="cloud-fields">
      {(fields ?? schema.fields).map((field) => {
        const id = `${uid}-${schema.id}-${field.key}`;
        const visible = !field.secret || shown[field.key];
        const value = String(config[field.key] ?? "");
        const hintId = `${id}-hint`;
        const needed = field.required && value.trim() === "" && !errors[field.key];
        return (
          <div key={field.key} className="cloud-field" data-field={field.key}>
            <label htmlFor={id} className="cloud-field__label">
              {field.name}
              {field.required && <span className="cloud-field__required" aria-hidden="true"> *</span>}
            </label>
            <div className="cloud-field__control">
              <input
                id={id}
                className="text-field"
                type={visible ? "text" : "password"}
                autoComplete="off"
                spellCheck={false}
                placeholder={field.example}
                value={value}
                aria-invalid={Boolean(errors[field.key])}
                aria-describedby={needed ? hintId : undefined}
                onChange={(e) => onChange(field.key, e.target.value)}
                onBlur={(e) => onLeave(field.key, e.target.value)}
              />
              {field.secret && (
                <Button variant="ghost" size="sm" onClick={() => setShown((s) => ({ ...s, [field.key]: !s[field.key] }))}>
                  {visible ? t("cloud.secret.hide") : t("cloud.secret.show")}
                </Button>
              )}
            </div>
            {needed && (
              <p id={hintId} className="cloud-field__hint">
                {t("cloud.validation.needed", { fieldName: field.name })}
              </p>
            )}
            {errors[field.key] && (
              <p className="cloud-field__error" role="alert">
                {errors[field.key]}
              </p>
            )}
          </div>
        );
      })}
    </div>
  );
}

function CheckRow({ checking, result, onCheck }: { checking: boolean; result: CheckResult | null; onCheck: () => void }) {
  const { t } = useTranslation();
  const kind = checking ? "checking" : result ? (result.ok ? "ok" : (result.kind ?? "provider_error")) : "none";
  const text = checking ? t("cloud.check.checking") : result ? t(`cloud.check.${kind}`, { defaultValue: t("cloud.check.provider_error") }) : t("cloud.check.none");
  return (
    <div className="cloud-check">
      <Button variant="outline" onClick={onCheck} disabled={checking}>
        {t("cloud.check.button")}
      </Button>
      <span className={`cloud-check__result chip ${result?.ok ? "chip--success" : ""}`} data-testid="cloud-check-result" data-kind={kind}>
        {text}
      </span>
    </div>
  );
}

function SttTab({ providers }: { providers: ProviderSchema[] }) {
  const { t } = useTranslation();
  const { settings, updateSetting } = useSettingsContext();
  const form = useProviderForm("stt");
  const [drafts, setDrafts] = useState<Record<string, CloudSttConfig>>({});
  const selectId = useId();
  if (!settings) return null;

  const enabled = settings.cloud_stt_enabled === true;
  const activeId = settings.active_cloud_stt_provider || "volcengine-streaming";
  const schema = providers.find((p) => p.id === activeId) ?? providers[0];
  const stored = settings.cloud_stt_configs ?? {};
  const config: CloudSttConfig = { ...newSttConfig(activeId), ...stored[activeId], ...drafts[activeId], provider_type: activeId };

  const edit = (key: string, value: string) => {
    const next = { ...config, [key]: value, provider_type: activeId };
    setDrafts((d) => ({ ...d, [activeId]: next }));
    if (schema) form.onFieldEdited(key, value, schema, enabled);
    updateSetting("cloud_stt_configs", { ...stored, [activeId]: next }).catch((e) => UiLogger.error("failed_to_save_cloud_stt_config", { error: errorText(e) }));
  };
  const leave = (key: string, value: string) => {
    if (schema) form.onFieldLeft(key, value, schema);
  };
  const toggle = (on: boolean) => {
    form.setResult(null);
    form.setErrors({});
    updateSetting("cloud_stt_enabled", on).catch((e) => UiLogger.error("failed_to_save_cloud_stt_enabled", { error: errorText(e) }));
  };
  const choose = (id: string) => {
    form.setErrors({});
    form.setResult(null);
    updateSetting("active_cloud_stt_provider", id).catch((e) => UiLogger.error("failed_to_save_cloud_stt_provider", { error: errorText(e) }));
  };

  return (
    <Card title={t("cloud.stt.title")} description={t("cloud.stt.description")} className="cloud-tab" >
      <SettingRow label={t("cloud.stt.enable")} description={t("cloud.stt.enableDescription")}>
        <Switch checked={enabled} onChange={toggle} label={t("cloud.stt.enable")} />
      </SettingRow>
      {enabled && schema && (
        <>
          <a className="link cloud-help" href={supportLink("Cloud STT API credentials")} onClick={(e) => { e.preventDefault(); openExternal(supportLink("Cloud STT API credentials")).catch((error) => reportOpenFailure("failed_to_open_help_link", error)); }}>
            {t("cloud.stt.credentialsHelp")}
          </a>
          <SettingRow label={t("cloud.provider")} htmlFor={selectId}>
            <Select id={selectId} label={t("cloud.provider")} value={schema.id} onChange={choose} options={providers.map((p) => ({ value: p.id, label: p.name }))} />
          </SettingRow>
          <ProviderFields schema={schema} config={config as unknown as Config} errors={form.errors} onChange={edit} onLeave={leave} />
          <CheckRow checking={form.checking} result={form.result} onCheck={() => form.runCheck(config as unknown as Config, schema)} />
        </>
      )}
    </Card>
  );
}

function SpeedMeter({ speed }: { speed: number }) {
  const filled = Math.round(speed / 2);
  return (
    <span className="speed-meter" aria-hidden="true" data-filled={filled}>
      {[0, 1, 2, 3, 4].map((i) => (
        <span key={i} className={`speed-meter__bar ${i < filled ? "speed-meter__bar--on" : ""}`} />
      ))}
    </span>
  );
}

function PolishTab({ providers }: { providers: ProviderSchema[] }) {
  const { t } = useTranslation();
  const { settings, updateSetting } = useSettingsContext();
  const form = useProviderForm("polish");
  const [drafts, setDrafts] = useState<Record<string, CloudProviderConfig>>({});
  if (!settings) return null;

  const enabled = settings.cloud_polish_enabled === true;
  const activeId = settings.active_cloud_polish_provider || "anthropic";
  const schema = providers.find((p) => p.id === activeId) ?? providers[0];
  const stored = settings.cloud_polish_configs ?? {};
  const configOf = (id: string): CloudProviderConfig => ({ ...newPolishConfig(id), ...stored[id], ...drafts[id], provider_type: id });
  const config = configOf(activeId);
  const configured = (id: string) => String(configOf(id).api_key ?? "").trim() !== "";
  const save = (id: string, next: CloudProviderConfig) => {
    setDrafts((d) => ({ ...d, [id]: next }));
    return updateSetting("cloud_polish_configs", { ...stored, ...drafts, [id]: next });
  };
  const log = (what: string) => (e: unknown) => UiLogger.error(what, { error: errorText(e) });

  const edit = (key: string, value: string) => {
    if (schema) form.onFieldEdited(key, value, schema, enabled);
    save(activeId, { ...config, [key]: value, verified: false }).catch(log("failed_to_save_cloud_polish_config"));
  };
  const leave = (key: string, value: string) => {
    if (schema) form.onFieldLeft(key, value, schema);
  };
  const toggle = (on: boolean) => {
    form.setResult(null);
    form.setErrors({});
    updateSetting("cloud_polish_enabled", on).catch(log("failed_to_save_cloud_polish_enabled"));
  };
  const choose = async (id: string) => {
    const target = providers.find((p) => p.id === id);
    const next: CloudProviderConfig = { ...configOf(id) };
    for (const field of target?.fields ?? []) {
      const current = String((next as unknown as Config)[field.key] ?? "");
      if (current.trim() === "" && field.default_value) (next as unknown as Config)[field.key] = field.default_value;
    }
    next.verified = false;
    form.setErrors({});
    form.setResult(null);
    try {
      await save(id, next);
      await updateSetting("active_cloud_polish_provider", id);
    } catch (e) {
      log("failed_to_choose_cloud_polish_provider")(e);
    }
  };
  const ordered = [...providers.filter((p) => p.id === "cerebras"), ...providers.filter((p) => p.id !== "cerebras")];
  const apiKeyField = schema?.fields.filter((f) => f.key === "api_key") ?? [];
  const otherFields = schema?.fields.filter((f) => f.key !== "api_key") ?? [];

  return (
    <Card title={t("cloud.polish.title")} description={t("cloud.polish.description")} className="cloud-tab">
      <SettingRow label={t("cloud.polish.enable")} description={t("cloud.polish.enableDescription")}>
        <Switch checked={enabled} onChange={toggle} label={t("cloud.polish.enable")} />
      </SettingRow>
      {enabled && schema && (
        <>
          <a className="link cloud-help" href={supportLink("Mainstream model information")} onClick={(e) => { e.preventDefault(); openExternal(supportLink("Mainstream model information")).catch((error) => reportOpenFailure("failed_to_open_help_link", error)); }}>
            {t("cloud.polish.modelInfo")}
          </a>
          <h4 className="cloud-heading">{t("cloud.polish.chooseTitle")}</h4>
          <p className="setting-row__description">{t("cloud.polish.chooseDescription")}</p>
          <ul className="polish-cards" role="list">
            {ordered.map((p) => {
              const card = POLISH_CARDS[p.id] ?? { speed: 5, tagline: "" };
              const ready = configured(p.id);
              return (
                <li key={p.id}>
                  <button type="button" className={`polish-card ${p.id === activeId ? "polish-card--active" : ""}`} data-provider={p.id} aria-pressed={p.id === activeId} onClick={() => choose(p.id)}>
                    <span className="polish-card__name">
                      {p.name}
                      {p.id === activeId && ready && <span className="chip chip--accent">{t("cloud.active")}</span>}
                      {card.badge && <span className="chip">{t(`cloud.polish.badge.${card.badge}`)}</span>}
                    </span>
                    {card.tagline && <span className="polish-card__tagline">{t(`cloud.polish.tagline.${card.tagline}`)}</span>}
                    <SpeedMeter speed={card.speed} />
                    <span className={`chip ${ready ? "chip--success" : ""}`}>{ready ? t("cloud.polish.ready") : t("cloud.polish.notSetUp")}</span>
                  </button>
                </li>
              );
            })}
          </ul>
          <ProviderFields schema={schema} config={config as unknown as Config} errors={form.errors} onChange={edit} onLeave={leave} fields={apiKeyField} />
          {KEY_PAGES[schema.id] && (
            <a className="link" href={KEY_PAGES[schema.id]} onClick={(e) => { e.preventDefault(); openExternal(KEY_PAGES[schema.id]).catch((error) => reportOpenFailure("failed_to_open_help_link", error)); }}>
              {t("cloud.polish.getKey")}
            </a>
          )}
          <ProviderFields schema={schema} config={config as unknown as Config} errors={form.errors} onChange={edit} onLeave={leave} fields={otherFields} />
          <CheckRow
            checking={form.checking}
            result={form.result}
            onCheck={() => form.runCheck(config as unknown as Config, schema, async () => {
              await save(activeId, { ...configOf(activeId), verified: true });
            })}
          />
          <SettingRow label={t("cloud.polish.thinking")} description={t("cloud.polish.thinkingDescription")}>
            <Switch checked={config.enable_thinking === true} onChange={(on) => save(activeId, { ...config, enable_thinking: on }).catch(log("failed_to_save_enable_thinking"))} label={t("cloud.polish.thinking")} />
          </SettingRow>
        </>
      )}
    </Card>
  );
}
