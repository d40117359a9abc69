import { useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { systemCommands } from "../../shared/commands";
import { events } from "../../shared/events";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import { hotkeyErrorText, isHotkeyTaken } from "../lib/hotkey";
import { createRepeatFilter } from "../lib/repeatFilter";
import { ModalFrame } from "./Modal";
import { showError } from "./toast";
import { Button } from "./ui";
import { Icon } from "./Icons";
import { useEventSubscriptions } from "./useEventSubscriptions";

export const REPEAT_WINDOW_MS = 1000;

/** Reacts to failed shortcut registrations: a toast, and for permission trouble a prompt. */
export function AccessibilityPrompt({ now = () => Date.now() }: { now?: () => number }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const filterRef = useRef(createRepeatFilter(REPEAT_WINDOW_MS));
  const titleId = useId();

  useEventSubscriptions(
    () => [
      events.onShortcutRegistrationFailed((payload) => {
        const error = String(payload?.error ?? "");
        if (!filterRef.current(error, now())) return;
        UiLogger.error("shortcut_registration_failed", { error, profile_id: payload?.profile_id });
        const lower = error.toLowerCase();
        if (lower.includes("permission") || lower.includes("accessibility")) {
          setOpen(true);
          showError(t("permission.description"));
        } else if (isHotkeyTaken(error)) {
          // Which key, and that murmex ignores it: the user must pick another.
          showError(hotkeyErrorText(t, error));
        } else {
          showError(t("hotkey.registrationFailed"));
        }
      }),
    ],
    [],
  );

  const openSettings = () => {
    systemCommands.applyPermission("accessibility").catch((error) => {
      UiLogger.error("failed_to_open_settings", { error: errorText(error) });
    });
  };

  return (
    <ModalFrame open={open} onRequestClose={() => setOpen(false)} width={420} height="auto" labelledBy={titleId} testId="accessibility-prompt">
      <div className="confirm">
        <div className="confirm__icon confirm__icon--warning">
          <Icon name="accessibility" size={22} />
        </div>
        <h2 id={titleId} className="confirm__title">
          {t("permission.title")}
        </h2>
        <p className="confirm__description">{t("permission.description")}</p>
        <div className="confirm__actions">
          <Button variant="outline" onClick={() => setOpen(false)}>
            {t("permission.later")}
          </Button>
          <Button variant="primary" onClick={openSettings}>
            {t("permission.openSystemSettings")}
          </Button>
        </div>
      </div>
    </ModalFrame>
  );
}
