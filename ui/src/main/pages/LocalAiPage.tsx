import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { modelCommands } from "../../shared/commands";
import { events } from "../../shared/events";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import type { ModelInfo } from "../../shared/types";
import { Card, EmptyState, PageHeader } from "../components/ui";
import { Icon } from "../components/Icons";
import { useEventSubscriptions } from "../components/useEventSubscriptions";
import { useSettingsContext } from "../settings/SettingsProvider";

/** The local speech models and whether each is on this machine. */
export function LocalAiPage({ variant = "page" }: { variant?: "page" | "modal"; initialTab?: string }) {
  const { t } = useTranslation();
  const { settings } = useSettingsContext();
  const [models, setModels] = useState<ModelInfo[] | null>(null);

  const load = useCallback(() => {
    modelCommands.getModels().then(setModels, (error) => UiLogger.error("failed_to_load_models", { error: errorText(error) }));
  }, []);
  useEffect(load, [load]);
  useEventSubscriptions(() => [events.onModelDownloadComplete(load), events.onModelDeleted(load)], [load]);

  return (
    <div className={`settings-page settings-page--${variant}`}>
      {variant === "page" && <PageHeader title={t("model.title")} description={t("model.description")} />}
      <Card title={t("model.list.title")} description={t("model.list.description")}>
        {models && models.length === 0 && <EmptyState>{t("model.list.empty")}</EmptyState>}
        <ul className="model-list">
          {(models ?? []).map((m) => (
            <li key={m.name} className="model-row" data-model={m.name}>
              <span className="model-row__icon">
                <Icon name="cpu" size={18} />
              </span>
              <div className="model-row__text">
                <span className="model-row__name">
                  {m.display_name}
                  {settings?.model === m.name && m.downloaded && <span className="chip chip--accent">✓</span>}
                </span>
                <span className="model-row__meta">
                  {m.size_mb} MB · {m.engine}
                </span>
              </div>
              <span className={`chip ${m.downloaded ? "chip--success" : ""}`}>
                {m.downloaded ? t("model.list.downloaded") : t("model.list.notDownloaded")}
              </span>
            </li>
          ))}
        </ul>
      </Card>
    </div>
  );
}
