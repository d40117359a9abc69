import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { historyCommands } from "../../shared/commands";
import { events } from "../../shared/events";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import type { HistoryFilter, TranscriptionEntry } from "../../shared/types";
import { useConfirm } from "../components/Confirm";
import { Icon } from "../components/Icons";
import { Button, EmptyState, PageHeader, Segmented, Spinner } from "../components/ui";
import { showError, showSuccess } from "../components/toast";
import { useEventSubscriptions } from "../components/useEventSubscriptions";
import { formatDuration } from "../lib/format";

export const PAGE_SIZE = 20;

export function historyFilter(search: string, engine: string, page: number): HistoryFilter {
  const trimmed = search.trim();
  return {
    search: trimmed === "" ? null : trimmed,
    engine: engine === "all" ? null : engine,
    limit: PAGE_SIZE,
    offset: PAGE_SIZE * page,
  };
}

export function HistoryPage() {
  const { t, i18n } = useTranslation();
  const confirm = useConfirm();
  const [entries, setEntries] = useState<TranscriptionEntry[]>([]);
  const [count, setCount] = useState(0);
  const [page, setPage] = useState(0);
  const [search, setSearch] = useState("");
  const [engine, setEngine] = useState("all");
  const [loaded, setLoaded] = useState(false);
  const [retrying, setRetrying] = useState<Set<string>>(new Set());

  const load = useCallback(() => {
    const filter = historyFilter(search, engine, page);
    Promise.all([historyCommands.getHistory(filter), historyCommands.getHistoryCount(filter)]).then(
      ([list, total]) => {
        setEntries(list);
        setCount(total);
        setLoaded(true);
      },
      (error) => {
        UiLogger.error("failed_to_load_history", { error: errorText(error) });
        setLoaded(true);
      },
    );
  }, [search, engine, page]);

  useEffect(load, [load]);
  useEventSubscriptions(() => [events.onTranscriptionComplete(load)], [load]);

  const pages = Math.max(1, Math.ceil(count / PAGE_SIZE));
  useEffect(() => {
    if (page > 0 && page >= pages) setPage(pages - 1);
  }, [page, pages]);

  const remove = async (entry: TranscriptionEntry) => {
    const ok = await confirm({ title: t("history.deleteTitle"), description: t("history.deleteConfirm"), confirmText: t("history.delete"), variant: "danger" });
    if (!ok) return;
    try {
      await historyCommands.deleteEntry(entry.id);
      load();
    } catch (error) {
      UiLogger.error("failed_to_delete_history_entry", { error: errorText(error) });
      showError(errorText(error));
    }
  };

  const clearAll = async () => {
    const ok = await confirm({ title: t("history.clearTitle"), description: t("history.clearConfirm"), confirmText: t("history.clear"), variant: "danger" });
    if (!ok) return;
    try {
      await historyCommands.clearAll();
      setPage(0);
      load();
      showSuccess(t("history.cleared"));
    } catch (error) {
      UiLogger.error("failed_to_clear_history", { error: errorText(error) });
      showError(errorText(error));
    }
  };

  const retry = async (entry: TranscriptionEntry) => {
    setRetrying((s) => new Set(s).add(entry.id));
    try {
      const text = await historyCommands.retryTranscription(entry.id);
      UiLogger.info("retry_transcription_succeeded", { entry_id: entry.id, text_len: text.length });
      showSuccess(t("history.retrySuccess"));
      load();
    } catch (error) {
      UiLogger.error("retry_transcription_failed", { entry_id: entry.id, error: errorText(error) });
      showError(t("history.retryFailed", { error: errorText(error) }));
    } finally {
      setRetrying((s) => {
        const next = new Set(s);
        next.delete(entry.id);
        return next;
      });
    }
  };

  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      showSuccess(t("history.copied"));
    } catch (error) {
      UiLogger.warn("failed_to_copy_history_text", { error: errorText(error) });
    }
  };

  return (
    <div className="page history-page">
      <PageHeader
        title={t("history.title")}
        description={t("history.description")}
        actions={
          <Button variant="outline" size="sm" onClick={() => void clearAll()} disabled={count === 0}>
            <Icon name="trash" size={14} />
            {t("history.clear")}
          </Button>
        }
      />
      <div className="toolbar">
        <div className="search-field">
          <Icon name="search" size={16} />
          <input
            aria-label={t("history.search")}
            placeholder={t("history.search")}
            value={search}
            onChange={(e) => {
              setSearch(e.target.value);
              setPage(0);
            }}
          />
        </div>
        <Segmented
          label={t("history.title")}
          value={engine}
          onChange={(v) => {
            setEngine(v);
            setPage(0);
          }}
          options={[
            { value: "all", label: t("history.filter.all") },
            { value: "local", label: t("history.filter.local") },
            { value: "cloud", label: t("history.filter.cloud") },
          ]}
        />
      </div>

      {loaded && entries.length === 0 ? (
        <EmptyState icon="history">{t("history.empty")}</EmptyState>
      ) : (
        <ul className="history-list" data-testid="history-list">
          {entries.map((entry) => {
            const failed = entry.status === "error";
            const busy = retrying.has(entry.id);
            return (
              <li key={entry.id} className={`history-item ${failed ? "history-item--failed" : ""}`} data-testid="history-item">
                <div className="history-item__meta">
                  <time dateTime={new Date(entry.created_at).toISOString()}>
                    {new Date(entry.created_at).toLocaleString(i18n.language, { dateStyle: "medium", timeStyle: "short" })}
                  </time>
                  <span className="chip">{entry.stt_model ?? entry.stt_engine}</span>
                  {entry.audio_duration_ms !== null && <span className="chip">{formatDuration(entry.audio_duration_ms)}</span>}
                  {entry.polish_applied && <span className="chip chip--accent">{t("history.polished")}</span>}
                  {failed && <span className="chip chip--danger">{t("history.failed")}</span>}
                  {!failed && entry.error && (
                    <span className="chip chip--warning" title={entry.error} data-testid="history-not-polished">
                      {t("history.notPolished")}
                    </span>
                  )}
                </div>
                <p className="history-item__text">{failed ? entry.error || t("history.failedNoDetail") : entry.final_text}</p>
                {/* A delivered dictation whose asked-for polish failed keeps why. */}
                {!failed && entry.error && <p className="history-item__note">{entry.error}</p>}
                <div className="history-item__actions">
                  {failed ? (
                    <Button size="sm" variant="outline" disabled={busy} onClick={() => void retry(entry)}>
                      {busy ? <Spinner size={12} /> : <Icon name="retry" size={14} />}
                      {busy ? t("history.retrying") : t("history.retry")}
                    </Button>
                  ) : (
                    <Button size="sm" variant="ghost" onClick={() => void copy(entry.final_text)} aria-label={t("history.copy")}>
                      <Icon name="copy" size={14} />
                    </Button>
                  )}
                  <Button size="sm" variant="ghost" onClick={() => void remove(entry)} aria-label={t("history.delete")}>
                    <Icon name="trash" size={14} />
                  </Button>
                </div>
              </li>
            );
          })}
        </ul>
      )}

      {count > PAGE_SIZE && (
        <div className="pager">
          <span className="pager__info">
            {t("history.total", { count })} · {t("history.page", { page: page + 1, pages })}
          </span>
          <Button size="sm" variant="outline" disabled={page === 0} onClick={() => setPage((p) => p - 1)}>
            <Icon name="chevronLeft" size={14} />
            {t("history.prev")}
          </Button>
          <Button size="sm" variant="outline" disabled={page + 1 >= pages} onClick={() => setPage((p) => p + 1)}>
            {t("history.next")}
            <Icon name="chevronRight" size={14} />
          </Button>
        </div>
      )}
    </div>
  );
}
