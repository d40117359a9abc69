import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { systemCommands } from "../../shared/commands";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import type { PermissionKind, PermissionStatus } from "../../shared/types";
import { Icon, type IconName } from "../components/Icons";
import { Button, Spinner } from "../components/ui";
import { LINUX_PERMISSION_HINTS } from "../lib/permissionHints";

const ROWS: { kind: PermissionKind; icon: IconName; key: string; log: string }[] = [
  { kind: "microphone", icon: "mic", key: "microphone", log: "microphone" },
  { kind: "accessibility", icon: "accessibility", key: "accessibility", log: "accessibility" },
  { kind: "screen_recording", icon: "screen", key: "screenRecording", log: "screen_recording" },
];

export const RECHECK_DELAY_MS = 500;

export function PermissionsStep() {
  const { t } = useTranslation();
  const [statuses, setStatuses] = useState<Partial<Record<PermissionKind, PermissionStatus>>>({});
  const [pending, setPending] = useState<PermissionKind | null>(null);
  const [linux, setLinux] = useState(false);
  // Rows whose "Grant" could not grant anything: they say what to do instead.
  const [explained, setExplained] = useState<Partial<Record<PermissionKind, string>>>({});

  useEffect(() => {
    systemCommands.getPlatform().then(
      (p) => setLinux(p === "linux"),
      (error) => UiLogger.error("failed_to_get_platform", { error: errorText(error) }),
    );
  }, []);

  const check = useCallback(() => {
    for (const row of ROWS) {
      systemCommands.checkPermission(row.kind).then(
        (status) => setStatuses((s) => ({ ...s, [row.kind]: status })),
        (error) => UiLogger.error(`check_${row.log}_permission_failed`, { error: errorText(error) }),
      );
    }
  }, []);

  useEffect(() => {
    check();
    window.addEventListener("focus", check);
    return () => window.removeEventListener("focus", check);
  }, [check]);

  const grant = async (row: (typeof ROWS)[number]) => {
    setPending(row.kind);
    setExplained((e) => {
      const next = { ...e };
      delete next[row.kind];
      return next;
    });
    try {
      // Linux has no settings pane that grants these: check again and say what to do.
      if (linux) {
        const status = await systemCommands.checkPermission(row.kind);
        setStatuses((s) => ({ ...s, [row.kind]: status }));
        const hint = LINUX_PERMISSION_HINTS[row.kind];
        if (status !== "granted" && hint) setExplained((e) => ({ ...e, [row.kind]: t(hint) }));
        return;
      }
      await systemCommands.applyPermission(row.kind);
    } catch (error) {
      const text = errorText(error);
      UiLogger.error(`failed_to_request_${row.log}_permission`, { error_len: text.length });
      setExplained((e) => ({ ...e, [row.kind]: t("permissions.applyFailed", { error: text }) }));
    } finally {
      setPending(null);
    }
    window.setTimeout(check, RECHECK_DELAY_MS);
  };

  return (
    <ul className="onboarding-permissions">
      {ROWS.map((row) => {
        const granted = statuses[row.kind] === "granted";
        return (
          <li key={row.kind} className="onboarding-permission" data-kind={row.kind}>
            <span className={`onboarding-permission__icon ${granted ? "onboarding-permission__icon--granted" : ""}`}>
              <Icon name={granted ? "check" : row.icon} size={18} />
            </span>
            <div className="onboarding-permission__text">
              <span className="onboarding-permission__title">{t(`onboarding.permissions.${row.key}`)}</span>
              <span className="onboarding-permission__desc">{t(`onboarding.permissions.${row.key}Desc`)}</span>
              {!granted && explained[row.kind] && (
                <span className="onboarding-permission__hint" role="alert" data-testid={`onboarding-permission-hint-${row.kind}`}>
                  {explained[row.kind]}
                </span>
              )}
            </div>
            {granted ? (
              <Button size="sm" variant="outline" disabled>
                {t("onboarding.permissions.granted")}
              </Button>
            ) : (
              <Button size="sm" variant="primary" disabled={pending === row.kind} onClick={() => void grant(row)}>
                {pending === row.kind && <Spinner size={12} />}
                {t("onboarding.permissions.grant")}
              </Button>
            )}
          </li>
        );
      })}
    </ul>
  );
}
