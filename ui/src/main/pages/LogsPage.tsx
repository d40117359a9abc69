import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { systemCommands } from "../../shared/commands";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import { Icon } from "../components/Icons";
import { Button, PageHeader } from "../components/ui";
import { filterLogLines, logLineLevel } from "../lib/logColor";
import { reportOpenFailure } from "../components/platform";

export const LOG_LINES = 500;

export function LogsPage() {
  const { t } = useTranslation();
  const [text, setText] = useState("");
  const [filter, setFilter] = useState("");
  const panelRef = useRef<HTMLDivElement>(null);

  const load = useCallback(() => {
    systemCommands.getLogContent(LOG_LINES).then(setText, (error) => UiLogger.error("failed_to_load_logs", { error: errorText(error) }));
  }, []);
  useEffect(load, [load]);

  useEffect(() => {
    const panel = panelRef.current;
    if (panel) panel.scrollTo({ top: panel.scrollHeight, behavior: "smooth" });
  }, [text]);

  const lines = useMemo(() => filterLogLines(text, filter), [text, filter]);

  return (
    <div className="page logs-page">
      <PageHeader
        title={t("logs.title")}
        description={t("logs.description")}
        actions={
          <>
            <Button variant="outline" size="sm" onClick={load}>
              <Icon name="refresh" size={14} />
              {t("logs.refresh")}
            </Button>
            <Button
              variant="outline"
              size="sm"
              onClick={() => systemCommands.openLogFolder().catch((error) => reportOpenFailure("failed_to_open_log_folder", error))}
            >
              <Icon name="folder" size={14} />
              {t("logs.openFolder")}
            </Button>
          </>
        }
      />
      <div className="search-field">
        <Icon name="search" size={16} />
        <input aria-label={t("logs.filter")} placeholder={t("logs.filter")} value={filter} onChange={(e) => setFilter(e.target.value)} />
      </div>
      <div className="log-panel scroll-area" ref={panelRef} data-testid="log-panel">
        {lines.length === 0 ? (
          <p className="log-panel__empty">{t("logs.empty")}</p>
        ) : (
          lines.map((line, i) => (
            <div key={i} className={`log-line log-line--${logLineLevel(line) ?? "plain"}`}>
              {line}
            </div>
          ))
        )}
      </div>
    </div>
  );
}
