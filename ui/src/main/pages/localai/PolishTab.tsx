import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { modelCommands } from "../../../shared/commands";
import { events } from "../../../shared/events";
import { errorText } from "../../../shared/ipc";
import { UiLogger } from "../../../shared/logger";
import { useConfirm } from "../../components/Confirm";
import { showError } from "../../components/toast";
import { Button, Card, EmptyState, Select } from "../../components/ui";
import type { LocalPolishServerStatus } from "../../../shared/types";
import { useEventSubscriptions } from "../../components/useEventSubscriptions";
import { useSettingsContext } from "../../settings/SettingsProvider";
import "./polishTab.css";
import {
  compatibilityMessage,
  needsWarning,
  selectionFix,
  toPolishModelRow,
  type PolishModelRow,
} from "./polishModels";

const SERVER_PROBLEMS = new Set(["not_absolute", "missing", "not_a_file", "not_executable"]);

/**
 * Where the local polish server comes from. No server ships on Linux: when none is found the
 * tab says so, and the user points murmex at one without editing settings.json.
 */
function LocalServerSection() {
  const { t } = useTranslation();
  const { settings, updateSetting } = useSettingsContext();
  const runtime = (settings?.local_polish_runtime ?? {}) as Record<string, unknown>;
  const configured = typeof runtime.server_command === "string" ? runtime.server_command : "";
  const [status, setStatus] = useState<LocalPolishServerStatus | null>(null);
  const [path, setPath] = useState(configured);
  const [problem, setProblem] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const refresh = useCallback(() => {
    modelCommands.getLocalPolishServerStatus().then(setStatus, (error) =>
      UiLogger.error("failed_to_find_local_polish_server", { error_len: errorText(error).length }),
    );
  }, []);
  useEffect(refresh, [refresh, configured]);
  useEffect(() => setPath(configured), [configured]);

  const save = async () => {
    const command = path.trim();
    setProblem(null);
    setSaving(true);
    try {
      if (command) {
        try {
          await modelCommands.checkLocalPolishServerCommand(command);
        } catch (error) {
          const code = errorText(error);
          setProblem(SERVER_PROBLEMS.has(code) ? t(`model.polishServer.problem.${code}`) : code);
          return;
        }
      }
      await updateSetting("local_polish_runtime", { ...runtime, server_command: command });
    } catch (error) {
      setProblem(errorText(error));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="polish-server" data-testid="polish-server">
      {status && !status.found && (
        <p className="polish-compat polish-compat--warning" role="status" data-testid="polish-server-missing">
          {t("model.polishServer.missing")}
        </p>
      )}
      {status?.found && (
        <p className="polish-server__found" data-testid="polish-server-found">
          {status.command ? t("model.polishServer.found", { command: status.command }) : t("model.polishServer.answering")}
        </p>
      )}
      <form
        className="polish-server__form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <label htmlFor="polish-server-command">{t("model.polishServer.commandLabel")}</label>
        <div className="polish-server__row">
          <input
            id="polish-server-command"
            className="text-field"
            value={path}
            placeholder="/usr/local/bin/llama-server"
            spellCheck={false}
            aria-invalid={problem !== null}
            onChange={(e) => {
              setPath(e.target.value);
              setProblem(null);
            }}
          />
          <Button size="sm" type="submit" disabled={saving || path.trim() === configured}>
            {t("model.polishServer.save")}
          </Button>
        </div>
        <span className="polish-server__help">{t("model.polishServer.help")}</span>
        {problem && (
          <span className="field-error" role="alert" data-testid="polish-server-error">
            {problem}
          </span>
        )}
      </form>
    </div>
  );
}

/** Picks the local polish model; downloads, cancels and deletes polish models. */
export function PolishTab() {
  const { t } = useTranslation();
  const confirm = useConfirm();
  const { settings, updateSetting } = useSettingsContext();
  const [polishModels, setPolishModels] = useState<PolishModelRow[]>([]);
  const [selectedPolishModel, setSelectedPolishModel] = useState("");
  const [polishDownloadingId, setPolishDownloadingId] = useState<string | null>(null);
  const [polishProgress, setPolishProgress] = useState<number | null>(null);
  // Why the last download of a model failed, shown under it until the next try.
  const [polishFailures, setPolishFailures] = useState<Record<string, string>>({});

  const load = useCallback(() => {
    modelCommands.getPolishModels().then(
      (list) => setPolishModels(list.map(toPolishModelRow)),
      (error) => UiLogger.error("failed_to_load_polish_models", { error: errorText(error) }),
    );
  }, []);
  useEffect(load, [load]);
  useEffect(() => setSelectedPolishModel(settings?.polish_model ?? ""), [settings?.polish_model]);

  const select = useCallback(
    (id: string) => {
      setSelectedPolishModel(id);
      updateSetting("polish_model", id).catch((error) => {
        UiLogger.error("failed_to_update_polish_model", { error: errorText(error) });
        showError(errorText(error));
      });
    },
    [updateSetting],
  );

  // Keep a downloaded model selected whenever there is one.
  useEffect(() => {
    const fix = selectionFix(polishModels, selectedPolishModel);
    if (fix) select(fix);
  }, [polishModels, selectedPolishModel, settings, select]);

  const finished = useCallback(
    (id: string) => {
      setPolishDownloadingId((current) => (current === id ? null : current));
      setPolishProgress(null);
      load();
    },
    [load],
  );
  useEventSubscriptions(
    () => [
      events.onPolishModelDownloadProgress((p) => {
        setPolishDownloadingId((current) => current ?? p.model_id);
        setPolishProgress(p.progress);
      }),
      events.onPolishModelDownloadComplete(finished),
      events.onPolishModelDownloadCancelled(finished),
      events.onPolishModelDeleted(load),
    ],
    [finished, load],
  );

  const download = (id: string) => {
    setPolishDownloadingId(id);
    setPolishProgress(0);
    setPolishFailures((failures) => {
      const next = { ...failures };
      delete next[id];
      return next;
    });
    modelCommands.downloadPolishModelById(id).catch((error) => {
      UiLogger.error("failed_to_download_polish_model", { model_id: id, error: errorText(error) });
      setPolishFailures((failures) => ({ ...failures, [id]: errorText(error) }));
      setPolishDownloadingId(null);
      setPolishProgress(null);
    });
  };
  const cancel = (id: string) => {
    modelCommands.cancelPolishDownload(id).catch((error) => {
      UiLogger.error("failed_to_cancel_polish_download", { model_id: id, error: errorText(error) });
      showError(errorText(error));
    });
  };
  const remove = async (id: string) => {
    const ok = await confirm({
      title: t("model.polish.deleteTitle"),
      description: t("model.polish.deleteDescription"),
      confirmText: t("common.delete"),
      cancelText: t("common.cancel"),
      variant: "danger",
    });
    if (!ok) return;
    try {
      await modelCommands.deletePolishModelById(id);
      setPolishModels((rows) => rows.map((r) => (r.id === id ? { ...r, downloaded: false } : r)));
      if (selectedPolishModel === id) setSelectedPolishModel("");
    } catch (error) {
      UiLogger.error("failed_to_delete_polish_model", { model_id: id, error: errorText(error) });
      showError(errorText(error));
    }
  };

  const downloaded = polishModels.filter((r) => r.downloaded);
  const selected = polishModels.find((r) => r.id === selectedPolishModel && r.downloaded);
  const selectedMessage = selected ? compatibilityMessage(selected, t) : null;
  const messageClass = (row: PolishModelRow) =>
    row.compatibility?.level === "unsupported" ? "polish-compat polish-compat--error" : "polish-compat polish-compat--warning";

  return (
    <Card title={t("model.polishSection.title")} description={t("model.polishSection.description")}>
      <div className="polish-select" data-testid="polish-select">
        {downloaded.length === 0 ? (
          <EmptyState>{t("model.polish.noModels")}</EmptyState>
        ) : (
          <Select
            label={t("model.polish.selectModel")}
            value={selected ? selected.id : ""}
            onChange={select}
            options={downloaded.map((r) => ({
              value: r.id,
              label: `${r.name} · ${r.size}${needsWarning(r) ? ` · ${t("model.polish.compat.warningTag")}` : ""}`,
            }))}
          />
        )}
        {selected && selectedMessage && <p className={messageClass(selected)}>{selectedMessage}</p>}
      </div>
      <LocalServerSection />
      <ul className="model-list">
        {polishModels.map((row) => {
          const busy = polishDownloadingId === row.id;
          const message = compatibilityMessage(row, t);
          return (
            <li key={row.id} className="model-row" data-polish-model={row.id}>
              <div className="model-row__text">
                <span className="model-row__name">
                  {row.name}
                  {row.downloaded && row.id === selectedPolishModel && (
                    <span className="polish-check" aria-label={t("model.list.downloaded")}> ✓</span>
                  )}
                </span>
                <span className="model-row__meta">{row.size}</span>
                {message && <span className={messageClass(row)}>{message}</span>}
                {!busy && polishFailures[row.id] !== undefined && (
                  <span className="field-error" role="alert" data-testid="polish-model-error">
                    {t("localAi.card.failed", { error: polishFailures[row.id] })}
                  </span>
                )}
                {busy && polishProgress !== null && (
                  <span className="polish-progress">
                    <progress max={100} value={polishProgress} />
                    <span>{polishProgress}%</span>
                  </span>
                )}
              </div>
              {row.downloaded ? (
                <Button variant="danger" size="sm" disabled={busy} onClick={() => void remove(row.id)}>
                  {t("common.delete")}
                </Button>
              ) : busy ? (
                <Button size="sm" onClick={() => cancel(row.id)}>
                  {t("common.cancel")}
                </Button>
              ) : (
                <Button size="sm" disabled={polishDownloadingId !== null} onClick={() => download(row.id)}>
                  {t("model.polish.download")}
                </Button>
              )}
            </li>
          );
        })}
      </ul>
    </Card>
  );
}
