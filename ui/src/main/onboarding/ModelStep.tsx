import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { modelCommands } from "../../shared/commands";
import { events } from "../../shared/events";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import type { RecommendedModel } from "../../shared/types";
import { Icon } from "../components/Icons";
import { Button } from "../components/ui";
import { showSuccess } from "../components/toast";
import { useEventSubscriptions } from "../components/useEventSubscriptions";
import {
  BIG_DOWNLOAD_BYTES,
  chooseOnboardingModel,
  formatBytes,
  isModelReady,
  modelDisplayName,
  type DownloadState,
} from "../lib/onboardingRules";

function ProgressRing({ percent }: { percent: number }) {
  const r = 7;
  const c = 2 * Math.PI * r;
  return (
    <svg width="18" height="18" viewBox="0 0 18 18" className="progress-ring" aria-hidden="true">
      <circle cx="9" cy="9" r={r} className="progress-ring__track" />
      <circle cx="9" cy="9" r={r} className="progress-ring__fill" strokeDasharray={c} strokeDashoffset={c * (1 - Math.min(100, percent) / 100)} />
    </svg>
  );
}

const EMPTY: DownloadState = { percent: 0, downloaded: 0, total: 0, done: false };

export function ModelStep({ language, onChosen, onReady }: {
  language: string | undefined;
  onChosen: (model: string | null) => void;
  onReady: (ready: boolean) => void;
}) {
  const { t } = useTranslation();
  const lang = language || "auto";
  const [chosen, setChosen] = useState<string | null>(null);
  // A failed or cancelled start is shown with a retry instead of waiting forever.
  const [failure, setFailure] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [recommended, setRecommended] = useState<RecommendedModel[]>([]);
  const [states, setStates] = useState<Record<string, DownloadState>>({});

  const patch = useCallback((model: string, change: Partial<DownloadState>) => {
    setStates((prev) => ({ ...prev, [model]: { ...(prev[model] ?? EMPTY), ...change } }));
  }, []);

  useEffect(() => {
    let alive = true;
    modelCommands
      .getModels()
      .then(
        (models) => models,
        () => null,
      )
      .then((models) => {
        if (!alive) return;
        const model = chooseOnboardingModel(models, lang, navigator.language);
        setChosen(model);
        onChosen(model);
      });
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [lang]);

  const loadRecommendations = useCallback(
    (failure: string) => {
      modelCommands.recommendModelsByLanguage(lang).then(setRecommended, (error) => UiLogger.error(failure, { error: errorText(error) }));
    },
    [lang],
  );
  useEffect(() => loadRecommendations("failed_to_recommend_models"), [loadRecommendations]);

  useEventSubscriptions(
    () =>
      chosen
        ? [
            events.onModelDownloadProgress((p) => {
              patch(p.model, { percent: p.progress, downloaded: p.downloaded, total: p.total });
            }),
            events.onModelDownloadComplete((model) => {
              patch(model, { done: true, percent: 100 });
              showSuccess(t("onboarding.model.downloadComplete", { name: modelDisplayName(model) }));
              loadRecommendations("failed_to_refresh_models_after_download");
            }),
          ]
        : [],
    [chosen, loadRecommendations],
  );

  useEffect(() => {
    if (!chosen) return;
    let alive = true;
    (async () => {
      try {
        const present = await modelCommands.isModelDownloaded(chosen);
        if (!alive) return;
        if (present) {
          patch(chosen, { done: true, percent: 100 });
          return;
        }
        patch(chosen, { percent: 0 });
        setFailure(null);
        await modelCommands.downloadModel(chosen);
      } catch (error) {
        const text = errorText(error);
        if (!text.includes("already downloading")) {
          UiLogger.error("failed_to_start_model_download", { model: chosen, error_len: text.length });
          if (alive) setFailure(text);
        }
      }
    })();
    return () => {
      alive = false;
    };
  }, [chosen, patch, attempt]);

  useEventSubscriptions(
    () =>
      chosen
        ? [
            events.onModelDownloadCancelled((model) => {
              if (model !== chosen) return;
              patch(model, { percent: 0 });
              setFailure(t("onboardingModel.cancelled"));
            }),
            // Also a download another window started, whose call this step never made.
            events.onModelDownloadFailed((p) => {
              if (p.model !== chosen) return;
              patch(p.model, { percent: 0 });
              setFailure(p.error);
            }),
          ]
        : [],
    [chosen, patch, t],
  );

  const state = chosen ? states[chosen] : undefined;
  const row = recommended.find((r) => r.model_name === chosen);
  const ready = chosen !== null && isModelReady(state, row?.downloaded ?? false);

  useEffect(() => onReady(ready), [ready, onReady]);

  const percent = state?.percent ?? 0;
  const inFlight = percent > 0 && percent < 100;
  const failed = failure !== null && !inFlight;
  const big = (state?.total ?? 0) > BIG_DOWNLOAD_BYTES;

  return (
    <div className="model-step" data-model={chosen ?? ""} data-ready={ready ? "true" : "false"}>
      <div className="engine-card">
        <span className="engine-card__icon">
          <Icon name="cpu" size={20} />
        </span>
        <div className="engine-card__text">
          <span className="engine-card__title">{t("onboarding.model.friendlyName")}</span>
          <span className="engine-card__subtitle">
            {t("onboarding.model.friendlySubtitle")}
            {!ready && row ? ` · ${row.size_mb} MB` : ""}
          </span>
        </div>
        {ready ? (
          <span className="engine-card__check">
            <Icon name="check" size={14} strokeWidth={2.6} />
          </span>
        ) : (
          <ProgressRing percent={inFlight ? percent : 0} />
        )}
      </div>
      {ready ? (
        <p className="model-step__status model-step__status--ready" data-testid="model-status">
          <Icon name="checkCircle" size={16} />
          {t("onboarding.model.complete")}
        </p>
      ) : (
        <>
          {/* Nothing moves beside an error: the bar is for a download under way. */}
          {!failed && (
            <div className={`progress-bar ${inFlight && big ? "" : "progress-bar--indeterminate"}`} data-testid="model-progress-bar">
              <div className="progress-bar__fill" style={inFlight && big ? { width: `${percent}%` } : undefined} />
            </div>
          )}
          {failed ? (
            <div className="model-step__failure" role="alert" data-testid="model-failure">
              <p className="model-step__status">{t("onboardingModel.failed", { error: failure })}</p>
              <Button variant="primary" size="sm" onClick={() => setAttempt((n) => n + 1)} data-testid="model-retry">
                {t("onboardingModel.retry")}
              </Button>
            </div>
          ) : (
            <p className="model-step__status" data-testid="model-status">
              {inFlight ? t("onboarding.model.downloading") : t("onboarding.model.preparing")}
            </p>
          )}
          {inFlight && (
            <p className="model-step__progress" data-testid="model-progress">
              {big
                ? t("onboarding.model.progressBytes", { downloaded: formatBytes(state?.downloaded ?? 0), total: formatBytes(state?.total ?? 0) })
                : `${percent}%`}
            </p>
          )}
        </>
      )}
    </div>
  );
}
