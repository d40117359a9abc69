import { useCallback, useEffect, useId, useState } from "react";
import { useTranslation } from "react-i18next";
import { Icon } from "../components/Icons";
import { ModalCloseButton, ModalFrame } from "../components/Modal";
import { Button } from "../components/ui";
import { HotkeyInput } from "../components/HotkeyInput";
import { canGoNext, engineForModel, MODEL_STEP_INDEX, ONBOARDING_STEP_COUNT } from "../lib/onboardingRules";
import { UiLogger } from "../../shared/logger";
import { useSettingsContext } from "../settings/SettingsProvider";
import { Illustration } from "./Illustration";
import { LanguageStep } from "./LanguageStep";
import { ModelStep } from "./ModelStep";
import { PermissionsStep } from "./PermissionsStep";
import { PracticeStep } from "./PracticeStep";

const STEPS = [
  { id: "permissions", title: "onboarding.permissions.title", description: "onboarding.permissions.description" },
  { id: "language", title: "onboarding.language.title", description: "onboarding.language.description" },
  { id: "hotkey", title: "onboarding.hotkey.title", description: "onboarding.hotkey.description" },
  { id: "model", title: "onboarding.model.title", description: "onboarding.model.description" },
  { id: "practice", title: "onboarding.practice.title", description: "onboarding.practice.description" },
  { id: "done", title: "onboarding.done.congrats", description: "onboarding.done.ready" },
];

export function OnboardingModal({ isOpen, onClose, resetCount = 0 }: { isOpen: boolean; onClose: () => void; resetCount?: number }) {
  const { t } = useTranslation();
  const { settings, updateSetting } = useSettingsContext();
  const [step, setStep] = useState(0);
  const [chosenModel, setChosenModel] = useState<string | null>(null);
  const [modelReady, setModelReady] = useState(false);
  const [saving, setSaving] = useState(false);
  const titleId = useId();

  useEffect(() => {
    if (!isOpen) return;
    setStep(0);
    UiLogger.info("onboarding_shown");
  }, [isOpen]);

  useEffect(() => {
    setStep(0);
    setChosenModel(null);
    setModelReady(false);
  }, [resetCount]);

  const onReady = useCallback((ready: boolean) => setModelReady(ready), []);
  const onChosen = useCallback((model: string | null) => setChosenModel(model), []);

  const next = async () => {
    if (step === MODEL_STEP_INDEX && chosenModel) {
      setSaving(true);
      try {
        await updateSetting("model", chosenModel);
        await updateSetting("stt_engine", engineForModel(chosenModel));
      } catch {
        // logged by callCommand; stay on this step
        return;
      } finally {
        setSaving(false);
      }
    }
    if (step < ONBOARDING_STEP_COUNT - 1) setStep(step + 1);
    else onClose();
  };

  const current = STEPS[step];
  const dictateHotkey = settings?.shortcut_profiles?.dictate?.hotkey || "Shift+Space";
  const last = step === ONBOARDING_STEP_COUNT - 1;

  return (
    <ModalFrame open={isOpen} onRequestClose={onClose} width={640} height={620} labelledBy={titleId} testId="onboarding-modal" className="onboarding">
      <header className="onboarding__header">
        <div>
          <h2 id={titleId} className="onboarding__title" data-testid="onboarding-title">
            {t(current.title)}
          </h2>
          <p className="onboarding__description">{t(current.description)}</p>
        </div>
        <ModalCloseButton onClick={onClose} label={t("onboarding.skip")} />
      </header>
      <div className="onboarding__body" data-step={current.id}>
        <div className="onboarding__content">
          {current.id !== "practice" && <Illustration kind={current.id} />}
          {current.id === "permissions" && <PermissionsStep />}
          {current.id === "language" && <LanguageStep />}
          {current.id === "hotkey" && (
            <div className="hotkey-step">
              <HotkeyInput profileKey="dictate" value={dictateHotkey} placeholder={t("hotkey.recording.pressKeys")} />
              <p className="onboarding-hint">{t("onboarding.hotkey.hint")}</p>
            </div>
          )}
          {current.id === "model" && <ModelStep language={settings?.stt_engine_language} onChosen={onChosen} onReady={onReady} />}
          {current.id === "practice" && <PracticeStep />}
          {current.id === "done" && (
            <div className="done-tiles">
              {[1, 2, 3].map((n) => (
                <div key={n} className="done-tile">
                  <Icon name={n === 1 ? "lock" : n === 2 ? "zap" : "power"} size={18} />
                  <span className="done-tile__title">{t(`onboarding.done.feature${n}`)}</span>
                  <span className="done-tile__text">{t(`onboarding.done.feature${n}Highlight`)}</span>
                </div>
              ))}
            </div>
          )}
        </div>
        <div className="progress-dots" role="tablist" aria-label={t("onboarding.stepOf", { current: step + 1, total: ONBOARDING_STEP_COUNT })}>
          {STEPS.map((s, i) => (
            <button
              key={s.id}
              type="button"
              role="tab"
              aria-selected={i === step}
              aria-label={t(s.title)}
              className={`progress-dot ${i === step ? "progress-dot--current" : i < step ? "progress-dot--done" : ""}`}
              onClick={() => setStep(i)}
            />
          ))}
        </div>
      </div>
      <footer className="onboarding__footer">
        {step === 0 ? (
          <Button variant="ghost" onClick={onClose}>
            {t("onboarding.skip")}
          </Button>
        ) : (
          <Button variant="ghost" onClick={() => setStep(step - 1)}>
            <Icon name="chevronLeft" size={14} />
            {t("onboarding.prev")}
          </Button>
        )}
        <Button variant="primary" disabled={saving || !canGoNext(step, chosenModel, modelReady)} onClick={() => void next()} data-testid="onboarding-next">
          {last ? t("onboarding.finish") : t("onboarding.next")}
          {!last && <Icon name="chevronRight" size={14} />}
        </Button>
      </footer>
    </ModalFrame>
  );
}
