import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { systemCommands } from "../../shared/commands";
import { events } from "../../shared/events";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import type { StartupNotice } from "../../shared/types";
import { formatHotkey } from "../lib/hotkey";
import { Icon } from "./Icons";

const MESSAGE_KEYS: Record<string, string> = {
  history_set_aside: "startupNotice.historySetAside",
  history_unavailable: "startupNotice.historyUnavailable",
  settings_set_aside: "startupNotice.settingsSetAside",
  settings_partly_reset: "startupNotice.settingsPartlyReset",
  folder_unusable: "startupNotice.folderUnusable",
  hotkey_taken: "startupNotice.hotkeyTaken",
};

// Where a set-aside file went is said for the kinds that move one.
const MOVES_A_FILE = new Set(["history_set_aside", "settings_set_aside", "settings_partly_reset"]);

/** The notice in the interface language; undefined for a kind this page does not know. */
export function startupNoticeText(t: TFunction, notice: StartupNotice): string | undefined {
  let key = MESSAGE_KEYS[notice.kind];
  if (!key) return undefined;
  // A folder with a private stand-in for this run: both are named.
  if (notice.kind === "folder_unusable" && notice.stand_in) key = "startupNotice.folderStandIn";
  const values = {
    path: notice.path,
    detail: notice.detail,
    standIn: notice.stand_in ?? "",
    // hotkey_taken: the profile and its hotkey.
    hotkey: notice.kind === "hotkey_taken" ? formatHotkey(notice.detail) : "",
    profile: notice.kind === "hotkey_taken" ? t(`hotkey.profile.${notice.path}`, { defaultValue: notice.path }) : "",
    where: `${t("settingsModal.title")} → ${t("settingsModal.recording.title")}`,
    interpolation: { escapeValue: false },
  };
  const message = t(key, values);
  if (!MOVES_A_FILE.has(notice.kind)) return message;
  return `${message} ${notice.path ? t("startupNotice.keptAs", values) : t("startupNotice.notMoved", values)}`;
}

const noticeId = (n: StartupNotice) => `${n.kind}\u0000${n.path}\u0000${n.detail}`;

/**
 * What start-up did with damaged files or unusable folders, and hotkeys
 * another program holds: asked for when the page is up and again whenever
 * a hotkey is found taken (the backend may find it after the page asked) or
 * the settings change, each shown until the user dismisses it or it ends.
 */
export function StartupNotices() {
  const { t } = useTranslation();
  const [notices, setNotices] = useState<StartupNotice[]>([]);
  const dismissed = useRef(new Set<string>());

  useEffect(() => {
    let live = true;
    const load = () =>
      systemCommands
        .getStartupNotices()
        .then((list) => {
          if (live && Array.isArray(list)) setNotices(list.filter((n) => !dismissed.current.has(noticeId(n))));
        })
        .catch((error) => UiLogger.error("failed_to_get_startup_notices", { error: errorText(error) }));
    void load();
    const unlisten: (() => void)[] = [];
    const keep = (u: () => void) => (live ? unlisten.push(u) : u());
    events.onShortcutRegistrationFailed(() => void load()).then(keep, () => {});
    // A profile given another hotkey ends the notice about its old one.
    events.onSettingsChanged(() => void load()).then(keep, () => {});
    return () => {
      live = false;
      unlisten.forEach((u) => u());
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
            onClick={() =>
              setNotices((list) => {
                dismissed.current.add(noticeId(list[index]));
                return list.filter((_, i) => i !== index);
              })
            }
          >
            {t("startupNotice.dismiss")}
          </button>
        </div>
      ))}
    </div>
  );
}
