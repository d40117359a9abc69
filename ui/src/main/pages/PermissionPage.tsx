import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { systemCommands } from "../../shared/commands";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import type { PermissionKind, PermissionStatus } from "../../shared/types";
import { Icon, type IconName } from "../components/Icons";
import { Button, Card, PageHeader } from "../components/ui";
import { LINUX_PERMISSION_HINTS as LINUX_HINTS } from "../lib/permissionHints";

interface Statuses {
  microphone?: PermissionStatus;
  accessibilityGranted?: boolean;
  screen_recording?: PermissionStatus;
}

type Tone = "granted" | "denied" | "pending";

export function PermissionPage({ variant = "page" }: { variant?: "page" | "modal" }) {
  const { t } = useTranslation();
  const [statuses, setStatuses] = useState<Statuses>({});
  const [checking, setChecking] = useState(false);
  const [linux, setLinux] = useState(false);
  const [applyErrors, setApplyErrors] = useState<Partial<Record<PermissionKind, string>>>({});

  useEffect(() => {
    systemCommands.getPlatform().then(
      (p) => setLinux(p === "linux"),
      (error) => UiLogger.error("failed_to_get_platform", { error: errorText(error) }),
    );
  }, []);

  const check = useCallback(async () => {
    setChecking(true);
    const [mic, ax, screen] = await Promise.allSettled([
      systemCommands.checkPermission("microphone"),
      systemCommands.checkPermission("accessibility"),
      systemCommands.checkPermission("screen_recording"),
    ]);
    setStatuses({
      microphone: mic.status === "fulfilled" ? mic.value : undefined,
      accessibilityGranted: ax.status === "fulfilled" && ax.value === "granted",
      screen_recording: screen.status === "fulfilled" ? screen.value : undefined,
    });
    setChecking(false);
  }, []);

  useEffect(() => {
    void check();
    const recheck = () => void check();
    window.addEventListener("focus", recheck);
    document.addEventListener("visibilitychange", recheck);
    return () => {
      window.removeEventListener("focus", recheck);
      document.removeEventListener("visibilitychange", recheck);
    };
  }, [check]);

  const apply = async (kind: PermissionKind) => {
    setApplyErrors((e) => ({ ...e, [kind]: undefined }));
    // Linux has no settings pane for these: the hint says what to do; the button checks again.
    if (!linux) {
      try {
        await systemCommands.applyPermission(kind);
      } catch (error) {
        const text = errorText(error);
        UiLogger.error("failed_to_apply_permission", { kind, error: text });
        setApplyErrors((e) => ({ ...e, [kind]: text }));
      }
    }
    await check();
  };

  const toneOf = (status: PermissionStatus | undefined): Tone | undefined =>
    status === undefined ? undefined : status === "granted" ? "granted" : status === "denied" ? "denied" : "pending";

  const rows: { kind: PermissionKind; icon: IconName; title: string; desc: string; tone?: Tone; granted: boolean; filled: boolean }[] = [
    {
      kind: "microphone",
      icon: "mic",
      title: t("general.permissions.microphone"),
      desc: t("general.permissions.microphoneDesc"),
      tone: toneOf(statuses.microphone),
      granted: statuses.microphone === "granted",
      filled: statuses.microphone !== "granted",
    },
    {
      kind: "accessibility",
      icon: "accessibility",
      title: t("general.permissions.accessibility"),
      desc: t("general.permissions.accessibilityDesc"),
      tone: statuses.accessibilityGranted === undefined ? undefined : statuses.accessibilityGranted ? "granted" : "denied",
      granted: statuses.accessibilityGranted === true,
      filled: statuses.accessibilityGranted === false,
    },
    {
      kind: "screen_recording",
      icon: "screen",
      title: t("general.permissions.screenRecording"),
      desc: t("general.permissions.screenRecordingDesc"),
      tone: toneOf(statuses.screen_recording),
      granted: statuses.screen_recording === "granted",
      filled: statuses.screen_recording !== "granted",
    },
  ];

  return (
    <div className={`permission-page permission-page--${variant}`}>
      {variant === "page" && <PageHeader title={t("general.permissions.title")} description={t("general.permissions.description")} />}
      <Card>
        <ul className="permission-list">
          {rows.map((row) => (
            <li key={row.kind} className="permission-row" data-kind={row.kind}>
              <span className={`permission-row__icon permission-row__icon--${row.tone ?? "unknown"}`}>
                <Icon name={row.icon} size={20} />
              </span>
              <div className="permission-row__text">
                <span className="permission-row__title">{row.title}</span>
                <span className="permission-row__desc">
                  {row.desc}
                  {row.tone && (
                    <span className={`permission-status permission-status--${row.tone}`} data-testid={`permission-status-${row.kind}`}>
                      {" · "}
                      {row.tone === "granted" ? t("general.permissions.granted") : t("general.permissions.notGranted")}
                    </span>
                  )}
                </span>
                {linux && !row.granted && row.tone && LINUX_HINTS[row.kind] && (
                  <span className="permission-row__hint" data-testid={`permission-hint-${row.kind}`}>
                    {t(LINUX_HINTS[row.kind]!)}
                  </span>
                )}
                {applyErrors[row.kind] && (
                  <span className="field-error" role="alert" data-testid={`permission-error-${row.kind}`}>
                    {t("permissions.applyFailed", { error: applyErrors[row.kind] })}
                  </span>
                )}
              </div>
              <Button variant={row.filled ? "primary" : "outline"} size="sm" disabled={checking} onClick={() => void apply(row.kind)}>
                {checking
                  ? "..."
                  : linux
                    ? t("permissions.linux.checkAgain")
                    : row.filled
                      ? t("general.permissions.grantPermission")
                      : t("general.permissions.openSettings")}
              </Button>
            </li>
          ))}
        </ul>
      </Card>
    </div>
  );
}
