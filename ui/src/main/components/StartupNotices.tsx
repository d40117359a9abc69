import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { systemCommands } from "../../shared/commands";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import type { StartupNotice } from "../../shared/types";
import { Icon } from "./Icons";

const MESSAGE_KEYS: Record<string, string> = {
  history_set_aside: "startupNotice.historySetAside",
  history_unavailable: "startupNotice.historyUnavailable",
  settings_set_aside: "startupNotice.settingsSetAside",
  settings_partly_reset: "startupNotice.settingsPartlyReset",
  folder_unusable: "startupNotice.folderUnusable",
};

// Where a set-aside file went is said for the kinds that move one.
const MOVES_A_FILE = new Set(["history_set_aside", "settings_set_aside", "settings_partly_reset"]);

/** The notice in the interface language; undefined for a kind this page does not know. */
export function startupNoticeText(t: TFunction, notice: StartupNotice): string | undefined {
  const key = MESSAGE_KEYS[notice.kind];
  if (!key) return undefined;
  const values = { path: notice.path, detail: notice.detail, interpolation: { escapeValue: false } };
  const message = t(key, values);
  if (!MOVES_A_FILE.has(notice.kind)) return message;
  return `${message} ${notice.path ? t("startupNotice.keptAs", values) : t("startupNotice.notMoved", values)}`;
}

/**
 * What start-up did with damaged files or unusable folders, asked for once
 * when the page is up and shown until the user dismisses each notice.
 */
export function StartupNotices() {
  const { t } = useTranslation();
  const [notices, setNotices] = useState<StartupNotice[]>([]);

  useEffect(() => {
    let live = true;
    systemCommands
      .getStartupNotices()
      .then((list) => {
        if (live && Array.isArray(list)) setNotices(list);
      })
      .catch((error) => UiLogger.error("failed_to_get_startup_notices", { error: errorText(error) }));
    return () => {
      live = false;
    };
  }, []);

  const shown = notices
    .map((notice, index) => ({ index, text: startupNoticeText(t, notice) }))
    .filter((n): n is { index: number; text: string } => n.text !== undefined);
  if (shown.length === 0) return null;
  return (
    <div className="startup-notices" role="alert">
      {shown.map(({ index, text }) => (
        <div className="startup-notice" key={index} data-testid="startup-notice">
          <Icon name="alert" size={16} className="startup-notice__icon" />
          <p className="startup-notice__text">{text}</p>
          <button
            type="button"
            className="btn btn--ghost btn--sm"
            onClick={() => setNotices((list) => list.filter((_, i) => i !== index))}
          >
            {t("startupNotice.dismiss")}
          </button>
        </div>
      ))}
    </div>
  );
}
