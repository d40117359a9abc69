import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { modelCommands } from "../../shared/commands";
import { events } from "../../shared/events";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import type { ModelInfo } from "../../shared/types";
import { confirmAction } from "../components/Confirm";
import { PageHeader, Tabs } from "../components/ui";
import { useEventSubscriptions } from "../components/useEventSubscriptions";
import { useSettingsContext } from "../settings/SettingsProvider";
import { sortSpeechModels } from "./localai/modelList";
import { PerformanceTab } from "./localai/PerformanceTab";
import { PolishTab } from "./localai/PolishTab";
import { VoiceTab, type SpeechModelActions } from "./localai/VoiceTab";
import "./localai/localAi.css";

type Tab = "voice" | "polish" | "performance";

function without<T>(record: Record<string, T>, key: string): Record<string, T> {
  const next = { ...record };
  delete next[key];
  return next;
}

/** The local models: the voice, polish and performance tabs. */
export function LocalAiPage({ variant = "page", initialTab }: { variant?: "page" | "modal"; initialTab?: string }) {
  const { t } = useTranslation();
  const { settings } = useSettingsContext();
  const [tab, setTab] = useState<Tab>(initialTab === "polish" || initialTab === "performance" ? initialTab : "voice");
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [downloading, setDownloading] = useState<Set<string>>(new Set());
  const [progress, setProgress] = useState<Record<string, number>>({});
  // The last failed download's text per model, shown under its card until the next try.
  const [failures, setFailures] = useState<Record<string, string>>({});
  // Guards a double click before the state update lands.
  const pending = useRef(new Set<string>());

  const load = useCallback(() => {
    modelCommands.getModels().then(
      (rows) => setModels(sortSpeechModels(rows)),
      (error) => UiLogger.error("failed_to_load_models", { error: errorText(error) }),
    );
  }, []);
  useEffect(load, [load]);

  const forget = useCallback((model: string) => {
    pending.current.delete(model);
    setDownloading((prev) => {
      const next = new Set(prev);
      next.delete(model);
      return next;
    });
    setProgress((prev) => without(prev, model));
  }, []);

  useEventSubscriptions(
    () => [
      events.onModelDownloadComplete((model) => {
        forget(model);
        setFailures((prev) => (model in prev ? without(prev, model) : prev));
        load();
      }),
      events.onModelDownloadCancelled(forget),
      events.onModelDownloadFailed((p) => {
        forget(p.model);
        setFailures((prev) => ({ ...prev, [p.model]: p.error }));
      }),
      events.onModelDownloadProgress((p) => {
        setFailures((prev) => (p.model in prev ? without(prev, p.model) : prev));
        setDownloading((prev) => (prev.has(p.model) ? prev : new Set(prev).add(p.model)));
        setProgress((prev) => ({ ...prev, [p.model]: p.progress }));
      }),
      events.onModelDeleted(load),
    ],
    [forget, load],
  );

  const actions: SpeechModelActions = {
    download: (name) => {
      if (pending.current.has(name) || downloading.has(name)) return;
      pending.current.add(name);
      setDownloading((prev) => new Set(prev).add(name));
      setFailures((prev) => without(prev, name));
      modelCommands.downloadModel(name).catch((error) => {
        const text = errorText(error);
        UiLogger.error("failed_to_download_model", { model: name, error_len: text.length });
        forget(name);
        // Another window's running download is no failure: its events follow.
        if (!text.includes("already downloading")) setFailures((prev) => ({ ...prev, [name]: text }));
      });
    },
    cancel: (name) => {
      modelCommands.cancelDownload(name).catch((error) => UiLogger.error("failed_to_cancel_download", { model: name, error: errorText(error) }));
    },
    remove: (name) => {
      void (async () => {
        const confirmed = await confirmAction({
          title: t("localAi.delete.title"),
          description: t("localAi.delete.text", { name }),
          confirmText: t("localAi.delete.confirm"),
          cancelText: t("localAi.delete.cancel"),
          variant: "danger",
        });
        if (!confirmed) return;
        try {
          await modelCommands.deleteModel(name);
          load();
        } catch (error) {
          UiLogger.error("failed_to_delete_model", { model: name, error: errorText(error) });
        }
      })();
    },
  };

  if (!settings) return null;
  return (
    <div className={`settings-page settings-page--${variant}`}>
      {variant === "page" && <PageHeader title={t("model.title")} description={t("model.description")} />}
      <Tabs
        label={t("model.title")}
        value={tab}
        onChange={(value) => setTab(value as Tab)}
        tabs={[
          { value: "voice", label: t("model.tabs.voice") },
          { value: "polish", label: t("model.tabs.polish") },
          { value: "performance", label: t("model.tabs.performance") },
        ]}
      />
      {tab === "voice" && <VoiceTab models={models} downloading={downloading} progress={progress} failures={failures} actions={actions} />}
      {tab === "polish" && <PolishTab />}
      {tab === "performance" && <PerformanceTab />}
    </div>
  );
}
