import { useCallback, useEffect, useRef, useState, type CSSProperties } from "react";
import { useTranslation } from "react-i18next";
import { settingsCommands, windowCommands } from "../shared/commands";
import { events, type Unlisten } from "../shared/events";
import { errorText } from "../shared/ipc";
import { UiLogger } from "../shared/logger";
import { applyThemeMode } from "../shared/theme";
import type { AppSettings, RecordingStatus } from "../shared/types";
import { createTaskFilter } from "./taskFilter";
import { followWindowShape } from "./windowShape";

const EXIT_MS = 220;
const PARTIAL_MAX = 80;
const SIZE_SCALE: Record<number, number> = { 1: 0.8, 2: 1, 3: 1.15, 4: 1.3, 5: 1.45 };
const BAR_WEIGHTS = [0.45, 0.75, 1, 0.8, 0.55, 0.9, 0.65];
const barHeight = (level: number, weight: number) => `${Math.max(12, Math.min(100, 12 + level * weight * 1.1))}%`;

function hexToRgba(hex: string, alpha: number): string {
  const m = /^#([0-9a-f]{6})$/i.exec(hex);
  const value = m ? parseInt(m[1], 16) : 0x1d1d1d;
  return `rgba(${(value >> 16) & 255}, ${(value >> 8) & 255}, ${value & 255}, ${alpha})`;
}

interface Tooltip {
  id: number;
  message: string;
  reason?: string;
}

// Failures the backend names by a reason code, in the interface language.
const FAILURE_TEXT: Record<string, string> = {
  cloud_timeout: "pill.failure.cloudTimeout",
  cloud_connect_timeout: "pill.failure.cloudConnectTimeout",
  cloud_unauthorized: "pill.failure.cloudUnauthorized",
  cloud_forbidden: "pill.failure.cloudForbidden",
  cloud_dropped: "pill.failure.cloudDropped",
  no_model: "pill.failure.noModel",
  no_audio: "pill.failure.noAudio",
};

export function PillApp() {
  const { t } = useTranslation();
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [status, setStatus] = useState<RecordingStatus>("idle");
  const [partial, setPartial] = useState("");
  // What the pill would show. A hidden page keeps only this and draws it when
  // shown: with the pill off screen each state change would be drawn for
  // nothing, and over a day of dictations that is what the page keeps.
  const latest = useRef<{ status: RecordingStatus; level: number; partial: string }>({ status: "idle", level: 0, partial: "" });
  // The level comes twenty times a second: it moves the bars directly, without
  // a render of the page each time.
  const bars = useRef<HTMLDivElement>(null);
  const drawLevel = useCallback(() => {
    const el = bars.current;
    if (!el || document.hidden) return;
    const level = latest.current.level;
    el.dataset.level = String(level);
    el.querySelectorAll<HTMLElement>(".pill__bar").forEach((bar, i) => (bar.style.height = barHeight(level, BAR_WEIGHTS[i] ?? 1)));
  }, []);
  const draw = useCallback(() => {
    if (document.hidden) return;
    setStatus(latest.current.status);
    setPartial(latest.current.partial);
    drawLevel();
  }, [drawLevel]);
  const [tooltip, setTooltip] = useState<Tooltip | null>(null);
  const [leaving, setLeaving] = useState(false);
  const stage = useRef<HTMLDivElement>(null);
  const filter = useRef(createTaskFilter());
  const tooltipTimer = useRef<number | null>(null);
  const hideTimer = useRef<number | null>(null);
  const statusRef = useRef(status);
  const modeRef = useRef("when_recording");
  modeRef.current = settings?.pill_indicator_mode ?? "when_recording";

  const hideWhenIdle = useCallback(() => {
    if (modeRef.current !== "when_recording") return;
    if (hideTimer.current !== null) window.clearTimeout(hideTimer.current);
    setLeaving(true);
    hideTimer.current = window.setTimeout(() => {
      hideTimer.current = null;
      if (statusRef.current === "idle" || statusRef.current === "error") {
        windowCommands.hidePill().catch((error) => UiLogger.warn("pill_hide_failed", { error: errorText(error) }));
      }
    }, EXIT_MS);
  }, []);

  useEffect(() => {
    settingsCommands.getSettings().then(setSettings, () => {});
  }, []);

  useEffect(() => (stage.current ? followWindowShape(stage.current) : undefined), []);

  useEffect(() => {
    document.addEventListener("visibilitychange", draw);
    return () => document.removeEventListener("visibilitychange", draw);
  }, [draw]);

  useEffect(() => {
    applyThemeMode(settings?.theme_mode ?? "system");
  }, [settings?.theme_mode]);

  // Back from "always" to "when_recording" while idle: the backend leaves a
  // shown pill alone then, so it leaves now rather than at the next recording.
  const previousMode = useRef<string | undefined>(undefined);
  const mode = settings?.pill_indicator_mode;
  useEffect(() => {
    const before = previousMode.current;
    previousMode.current = mode;
    if (before === undefined || before === mode || mode !== "when_recording") return;
    if (statusRef.current === "idle" && tooltipTimer.current === null) hideWhenIdle();
  }, [mode, hideWhenIdle]);

  useEffect(() => {
    const pending: Promise<Unlisten>[] = [
      events.onSettingsChanged(setSettings),
      events.onRecordingStateChanged((p) => {
        if (!filter.current(p.task_id)) return;
        latest.current.status = statusRef.current = p.status;
        if (p.status === "recording") {
          if (hideTimer.current !== null) window.clearTimeout(hideTimer.current);
          hideTimer.current = null;
          setLeaving(false);
          latest.current.partial = "";
        }
        if (p.status === "idle") {
          latest.current.level = 0;
          latest.current.partial = "";
          if (!tooltipTimer.current) hideWhenIdle();
        }
        draw();
      }),
      events.onAudioLevel((value) => {
        latest.current.level = typeof value === "number" ? Math.max(0, Math.min(100, value)) : 0;
        drawLevel();
      }),
      events.onTranscriptionPartial((p) => {
        if (!filter.current(p.task_id)) return;
        latest.current.partial = p.text.length > PARTIAL_MAX ? `…${p.text.slice(-PARTIAL_MAX)}` : p.text;
        draw();
      }),
      events.onPillTooltip((p) => {
        if (!filter.current(p.task_id)) return;
        if (tooltipTimer.current !== null) window.clearTimeout(tooltipTimer.current);
        setTooltip({ id: Date.now(), message: p.message, reason: typeof p.reason === "string" ? p.reason : undefined });
        if (hideTimer.current !== null) {
          window.clearTimeout(hideTimer.current);
          hideTimer.current = null;
        }
        setLeaving(false);
        if (statusRef.current === "idle" && modeRef.current === "when_recording") {
          windowCommands.showPill().catch((error) => UiLogger.warn("pill_show_failed", { error: errorText(error) }));
        }
        tooltipTimer.current = window.setTimeout(() => {
          tooltipTimer.current = null;
          setTooltip(null);
          if (statusRef.current === "idle") hideWhenIdle();
        }, Math.max(500, Number(p.duration_ms) || 2000));
      }),
    ];
    return () => {
      for (const p of pending) p.then((unlisten) => unlisten(), () => {});
    };
  }, [hideWhenIdle, draw, drawLevel]);

  const scale = SIZE_SCALE[settings?.pill_size ?? 2] ?? 1;
  const color = typeof settings?.pill_background_color === "string" ? settings.pill_background_color : "#1d1d1d";
  const opacity = typeof settings?.pill_background_opacity === "number" ? Math.min(1, Math.max(0.2, settings.pill_background_opacity)) : 1;
  const style = { "--pill-scale": scale, "--pill-bg": hexToRgba(color, opacity) } as CSSProperties;

  const label =
    status === "recording" ? t("pill.recording") : status === "transcribing" ? t("pill.transcribing") : status === "polishing" ? t("pill.polishing") : status === "error" ? t("pill.error") : "";

  return (
    <div className="pill-stage" style={style} ref={stage}>
      {(tooltip || (status === "recording" && partial)) && (
        <div className="pill-bubble" key={tooltip?.id ?? "partial"} role="status" data-testid="pill-bubble" data-shape>
          {tooltip ? (tooltip.reason && FAILURE_TEXT[tooltip.reason] ? t(FAILURE_TEXT[tooltip.reason]) : tooltip.message) : partial}
        </div>
      )}
      <div className={`pill pill--${status} ${leaving ? "pill--leaving" : ""}`} data-status={status} aria-label={label || t("app.name")} data-testid="pill" data-shape>
        {status === "recording" && (
          <div className="pill__bars" aria-hidden="true" ref={bars} data-level={latest.current.level}>
            {BAR_WEIGHTS.map((w, i) => (
              <span key={i} className="pill__bar" style={{ height: barHeight(latest.current.level, w) }} />
            ))}
          </div>
        )}
        {(status === "transcribing" || status === "polishing") && (
          <div className="pill__working" aria-hidden="true">
            <span />
            <span />
            <span />
          </div>
        )}
        {status === "error" && <span className="pill__error">!</span>}
        {status === "idle" && (
          <button
            type="button"
            className="pill__open"
            title={t("pill.openMain")}
            aria-label={t("pill.openMain")}
            onClick={() => windowCommands.showMain().catch(() => {})}
          >
            <span className="pill__dot" />
            <span className="pill__dot" />
            <span className="pill__dot" />
          </button>
        )}
        {label && <span className="sr-only">{label}</span>}
      </div>
    </div>
  );
}
