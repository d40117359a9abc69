import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../../shared/ipc";
import { UiLogger } from "../../../shared/logger";
import type { ModelInfo } from "../../../shared/types";
import { Button, Card, EmptyState, Select, SettingRow } from "../../components/ui";
import { Icon } from "../../components/Icons";
import { useSettingsContext } from "../../settings/SettingsProvider";
import { filledBars, languageChip, replacementModel } from "./modelList";

export interface SpeechModelActions {
  download: (name: string) => void;
  cancel: (name: string) => void;
  remove: (name: string) => void;
}

function Meter({ label, score }: { label: string; score: number }) {
  const filled = filledBars(score);
  return (
    <span className="model-card__meter" aria-label={`${label} ${filled}/5`}>
      <span className="model-card__meter-label">{label}</span>
      {[0, 1, 2, 3, 4].map((i) => (
        <span key={i} className={`meter-bar ${i < filled ? "meter-bar--on" : ""}`} />
      ))}
    </span>
  );
}

function ModelCard({ model, active, downloading, progress, failure, actions }: {
  model: ModelInfo;
  active: boolean;
  downloading: boolean;
  progress: number | undefined;
  failure: string | undefined;
  actions: SpeechModelActions;
}) {
  const { t } = useTranslation();
  const [showLanguages, setShowLanguages] = useState(false);
  return (
    <li className="model-card" data-model={model.name} data-downloaded={model.downloaded ? "true" : "false"}>
      <div className="model-card__head">
        <span className="model-card__icon">
          <Icon name="cpu" size={18} />
        </span>
        <span className="model-card__name">{model.display_name}</span>
        {active && <span className="chip chip--accent">{t("localAi.card.active")}</span>}
      </div>
      <div className="model-card__meta">
        <Meter label={t("localAi.card.speed")} score={model.speed_score} />
        <Meter label={t("localAi.card.accuracy")} score={model.accuracy_score} />
        <span className="model-card__size">{model.size_mb} MB</span>
      </div>
      {model.languages.length > 0 && (
        <div className="model-card__languages">
          <button type="button" className="link-button" aria-expanded={showLanguages} onClick={() => setShowLanguages((v) => !v)}>
            {t("localAi.card.languages", { count: model.languages.length })}
          </button>
          {showLanguages && (
            <div className="chip-row">
              {model.languages.map((code) => {
                const chip = languageChip(code);
                return (
                  <span key={code} className="chip">
                    {"key" in chip ? t(chip.key) : chip.text}
                  </span>
                );
              })}
            </div>
          )}
        </div>
      )}
      {downloading && (
        <div className="model-card__progress" data-testid="model-card-progress">
          <div className="progress-bar">
            <div className="progress-bar__fill" style={{ width: `${progress ?? 0}%` }} />
          </div>
          <span>{progress ?? 0}%</span>
        </div>
      )}
      {failure !== undefined && !downloading && (
        <p className="field-error model-card__error" role="alert" data-testid="model-card-error">
          {t("localAi.card.failed", { error: failure })}
        </p>
      )}
      <div className="model-card__actions">
        {downloading ? (
          <Button size="sm" onClick={() => actions.cancel(model.name)}>
            {t("localAi.card.cancel")}
          </Button>
        ) : model.downloaded ? (
          <Button size="sm" variant="danger" onClick={() => actions.remove(model.name)}>
            {t("localAi.card.delete")}
          </Button>
        ) : (
          <Button size="sm" variant="primary" onClick={() => actions.download(model.name)}>
            {t("localAi.card.download")}
          </Button>
        )}
      </div>
    </li>
  );
}

/** Choosing, downloading, cancelling and deleting the speech models. */
export function VoiceTab({ models, downloading, progress, failures, actions }: {
  models: ModelInfo[];
  downloading: Set<string>;
  progress: Record<string, number>;
  failures: Record<string, string>;
  actions: SpeechModelActions;
}) {
  const { t } = useTranslation();
  const { settings, updateSetting } = useSettingsContext();
  const current = settings?.model;

  // Keep the setting on a downloaded model whenever there is one.
  useEffect(() => {
    const replacement = replacementModel(models, current);
    if (replacement)
      updateSetting("model", replacement).catch((error) => UiLogger.error("failed_to_update_model", { error: errorText(error) }));
  }, [models, current, updateSetting]);

  const downloaded = models.filter((m) => m.downloaded);
  const info = models.find((m) => m.name === current);
  return (
    <div className="local-ai__voice">
      <Card title={t("localAi.active.title")} description={t("localAi.active.description")}>
        {downloaded.length === 0 ? (
          <EmptyState>{t("localAi.active.none")}</EmptyState>
        ) : (
          <SettingRow label={t("localAi.active.model")} htmlFor="local-ai-model">
            <Select
              id="local-ai-model"
              label={t("localAi.active.model")}
              value={downloaded.some((m) => m.name === current) ? (current ?? "") : ""}
              onChange={(value) =>
                updateSetting("model", value).catch((error) => UiLogger.error("failed_to_update_model", { error: errorText(error) }))
              }
              options={downloaded.map((m) => ({ value: m.name, label: m.display_name }))}
            />
          </SettingRow>
        )}
      </Card>
      <Card title={t("localAi.available.title")} description={t("localAi.available.description")}>
        <ul className="model-cards">
          {models.map((m) => (
            <ModelCard
              key={m.name}
              model={m}
              active={m.downloaded && m.name === current}
              downloading={downloading.has(m.name)}
              progress={progress[m.name]}
              failure={failures[m.name]}
              actions={actions}
            />
          ))}
        </ul>
      </Card>
      {info && (
        <Card title={t("localAi.info.title")}>
          <dl className="model-info" data-testid="active-model-info">
            <dt>{t("localAi.info.model")}</dt>
            <dd>{info.display_name}</dd>
            <dt>{t("localAi.info.size")}</dt>
            <dd>{info.size_mb} MB</dd>
            <dt>{t("localAi.info.status")}</dt>
            <dd>{info.downloaded ? t("localAi.info.ready") : t("localAi.info.notDownloaded")}</dd>
          </dl>
        </Card>
      )}
    </div>
  );
}
