import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { recordingCommands } from "../../shared/commands";
import { events } from "../../shared/events";
import { useEventSubscriptions } from "../components/useEventSubscriptions";
import { comboFromKey, comboMatchesHotkey, formatHotkey } from "../lib/hotkey";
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

  useEffect(() => areaRef.current?.focus({ preventScroll: true }), []);

  useEventSubscriptions(
    () => [
      events.onRecordingStateChanged((p) => {
        if (p.status === "recording") {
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
        if (e.repeat) return;
        const combo = comboFromKey(e);
        if (!combo || !comboMatchesHotkey(combo, hotkey)) return;
        if (state.current.recording || state.current.transcribing) return;
        e.preventDefault();
        setResult(null);
        recordingCommands.startRecording().catch(() => {});
      }}
      onKeyUp={() => {
        if (state.current.recording) recordingCommands.stopRecording().catch(() => {});
      }}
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
