import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { recordingCommands } from "../../shared/commands";
import { events } from "../../shared/events";
import { useEventSubscriptions } from "../components/useEventSubscriptions";
import { comboFromKey, comboMatchesHotkey, formatHotkey, trackModifier } from "../lib/hotkey";
import { useSettingsContext } from "../settings/SettingsProvider";
import { Illustration } from "./Illustration";

export function PracticeStep() {
  const { t } = useTranslation();
  const { settings } = useSettingsContext();
  const hotkey = settings?.shortcut_profiles?.dictate?.hotkey || "Shift+Space".toLowerCase();
  const [recording, setRecording] = useState(false);
  const [transcribing, setTranscribing] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const areaRef = useRef<HTMLDivElement>(null);
  const state = useRef({ recording: false, transcribing: false });
  state.current = { recording, transcribing };
  // Side-specific modifiers now down, for hotkeys such as "CtrlRight+Dot".
  const held = useRef(new Set<string>());
  // A recording this step started: only that one ends at a key release. One the
  // global shortcut started (its key never reaches the page) ends by its own rules.
  const own = useRef<"none" | "starting" | "stop-when-started" | "started">("none");

  const stop = () => {
    own.current = "none";
    recordingCommands.stopRecording().catch(() => {});
  };

  useEffect(() => areaRef.current?.focus({ preventScroll: true }), []);

  useEventSubscriptions(
    () => [
      events.onRecordingStateChanged((p) => {
        if (p.status !== "recording" && own.current === "started") own.current = "none";
        if (p.status === "recording") {
          setResult(null);
          setRecording(true);
          setTranscribing(false);
        } else if (p.status === "transcribing" || p.status === "polishing") {
          setRecording(false);
          setTranscribing(true);
        } else {
          setRecording(false);
          setTranscribing(false);
        }
      }),
      events.onTranscriptionComplete((p) => {
        setResult(p.text);
        setTranscribing(false);
      }),
    ],
    [],
  );

  return (
    <div
      ref={areaRef}
      className="practice-step"
      tabIndex={0}
      data-testid="practice-area"
      onKeyDown={(e) => {
        trackModifier(held.current, e.code, true);
        if (e.repeat) return;
        const combo = comboFromKey(e, held.current);
        if (!combo || !comboMatchesHotkey(combo, hotkey)) return;
        if (state.current.recording || state.current.transcribing || own.current !== "none") return;
        e.preventDefault();
        setResult(null);
        own.current = "starting";
        recordingCommands.startRecording().then(
          () => {
            if (own.current === "stop-when-started") stop();
            else if (own.current === "starting") own.current = "started";
          },
          () => {
            own.current = "none";
          },
        );
      }}
      onKeyUp={(e) => {
        trackModifier(held.current, e.code, false);
        if (own.current === "started") stop();
        else if (own.current === "starting") own.current = "stop-when-started";
      }}
      onBlur={() => held.current.clear()}
    >
      <Illustration kind="practice" active={recording} />
      <p className="practice-step__instruction" data-testid="practice-instruction">
        {transcribing ? t("onboarding.practice.transcribing") : t("onboarding.practice.instruction", { hotkey: formatHotkey(hotkey, " + ") })}
      </p>
      <div className="practice-step__result">
        <span className="practice-step__result-label">{t("onboarding.practice.result")}:</span>
        <div className="practice-step__result-box" data-testid="practice-result">
          {result ?? <span className="muted">{t("onboarding.practice.tip")}</span>}
        </div>
      </div>
    </div>
  );
}
