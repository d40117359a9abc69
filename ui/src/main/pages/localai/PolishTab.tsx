import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { modelCommands } from "../../../shared/commands";
import { events } from "../../../shared/events";
import { errorText } from "../../../shared/ipc";
import { UiLogger } from "../../../shared/logger";
import { Card, EmptyState } from "../../components/ui";
import { useEventSubscriptions } from "../../components/useEventSubscriptions";

type PolishRow = Record<string, unknown>;

/** A read-only list of the local polish models and whether each is present. */
export function PolishTab() {
  const { t } = useTranslation();
  const [rows, setRows] = useState<PolishRow[] | null>(null);
  const [unavailable, setUnavailable] = useState(false);

  const load = useCallback(() => {
    modelCommands.getPolishModels().then(
      (list) => {
        setRows(list);
        setUnavailable(false);
      },
      (error) => {
        UiLogger.error("failed_to_load_polish_models", { error: errorText(error) });
        setUnavailable(true);
      },
    );
  }, []);
  useEffect(load, [load]);
  useEventSubscriptions(() => [events.onPolishModelDownloadComplete(load), events.onPolishModelDeleted(load)], [load]);

  return (
    <Card title={t("localAi.polish.title")} description={t("localAi.polish.description")}>
      {unavailable && <EmptyState>{t("localAi.polish.unavailable")}</EmptyState>}
      {rows && rows.length === 0 && <EmptyState>{t("model.list.empty")}</EmptyState>}
      <ul className="model-list">
        {(rows ?? []).map((row) => {
          const id = String(row.id ?? row.model_id ?? row.name ?? "");
          return (
            <li key={id} className="model-row" data-polish-model={id}>
              <div className="model-row__text">
                <span className="model-row__name">{String(row.display_name ?? row.name ?? id)}</span>
              </div>
              <span className={`chip ${row.downloaded ? "chip--success" : ""}`}>
                {row.downloaded ? t("model.list.downloaded") : t("model.list.notDownloaded")}
              </span>
            </li>
          );
        })}
      </ul>
    </Card>
  );
}
