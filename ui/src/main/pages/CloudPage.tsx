import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { settingsCommands } from "../../shared/commands";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import type { CloudProviderSchemas } from "../../shared/types";
import { Card, PageHeader, Tabs } from "../components/ui";
import { useSettingsContext } from "../settings/SettingsProvider";

/** The cloud providers and which one is active. */
export function CloudPage({ variant = "page", initialTab }: { variant?: "page" | "modal"; initialTab?: string }) {
  const { t } = useTranslation();
  const { settings } = useSettingsContext();
  const [tab, setTab] = useState(initialTab === "polish" ? "polish" : "stt");
  const [schemas, setSchemas] = useState<CloudProviderSchemas | null>(null);

  useEffect(() => setTab(initialTab === "polish" ? "polish" : "stt"), [initialTab]);
  useEffect(() => {
    settingsCommands.getCloudProviderSchemas().then(setSchemas, (error) =>
      UiLogger.error("failed_to_load_provider_schemas", { error: errorText(error) }),
    );
  }, []);

  const providers = tab === "stt" ? schemas?.stt : schemas?.polish;
  const enabled = tab === "stt" ? settings?.cloud_stt_enabled : settings?.cloud_polish_enabled;
  const active = tab === "stt" ? settings?.active_cloud_stt_provider : settings?.active_cloud_polish_provider;
  const configs = (tab === "stt" ? settings?.cloud_stt_configs : settings?.cloud_polish_configs) ?? {};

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
      <Card>
        <ul className="model-list">
          {(providers ?? []).map((p) => {
            const configured = Boolean((configs as Record<string, { api_key?: string }>)[p.id]?.api_key);
            return (
              <li key={p.id} className="model-row">
                <div className="model-row__text">
                  <span className="model-row__name">
                    {p.name}
                    {p.id === active && enabled && <span className="chip chip--accent">{t("cloud.active")}</span>}
                  </span>
                  <span className="model-row__meta">{p.fields.map((f) => f.name).join(" · ")}</span>
                </div>
                <span className={`chip ${configured ? "chip--success" : ""}`}>{configured ? t("cloud.configured") : t("cloud.notConfigured")}</span>
              </li>
            );
          })}
        </ul>
      </Card>
    </div>
  );
}
