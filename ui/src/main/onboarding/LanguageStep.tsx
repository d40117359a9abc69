import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import { browserLanguage } from "../../shared/i18n";
import { Icon } from "../components/Icons";
import { detectRecognitionLanguage, languageNameKey, ONBOARDING_LANGUAGES } from "../lib/onboardingRules";
import { useSettingsContext } from "../settings/SettingsProvider";

export function LanguageStep() {
  const { t } = useTranslation();
  const { settings, updateSetting } = useSettingsContext();
  const detected = useRef(false);
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const boxRef = useRef<HTMLDivElement>(null);

  const current = settings?.stt_engine_language ?? "auto";

  useEffect(() => {
    if (!settings || detected.current || current !== "auto") return;
    detected.current = true;
    const code = detectRecognitionLanguage(browserLanguage());
    if (code !== "auto") {
      updateSetting("stt_engine_language", code).catch((error) => UiLogger.error("failed_to_set_detected_language", { error: errorText(error) }));
    }
  }, [settings, current, updateSetting]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (!boxRef.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", onDown, true);
    return () => document.removeEventListener("pointerdown", onDown, true);
  }, [open]);

  // Named in the interface language, as the rest of the page.
  const languages = useMemo(() => ONBOARDING_LANGUAGES.map((l) => ({ code: l.code, label: t(languageNameKey(l.code)) })), [t]);
  const filtered = useMemo(() => {
    const q = query.trim().toLowerCase();
    return q ? languages.filter((l) => l.label.toLowerCase().includes(q) || l.code.toLowerCase().includes(q)) : languages;
  }, [query, languages]);

  if (!settings) return null;
  const currentLabel = languages.find((l) => l.code === current)?.label ?? current;

  const choose = (code: string) => {
    setOpen(false);
    setQuery("");
    updateSetting("stt_engine_language", code).catch(() => {
      // logged by callCommand
    });
  };

  return (
    <div className="language-step">
      <div className="combo" ref={boxRef}>
        <button type="button" className="combo__button" aria-haspopup="listbox" aria-expanded={open} onClick={() => setOpen((o) => !o)} data-testid="language-combo">
          <Icon name="globe" size={16} />
          <span className="combo__value">{currentLabel}</span>
          <Icon name="chevronDown" size={16} />
        </button>
        {open && (
          <div
            className="combo__panel"
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.stopPropagation();
                e.preventDefault();
                setOpen(false);
              }
            }}
          >
            <div className="search-field search-field--compact">
              <Icon name="search" size={14} />
              <input autoFocus aria-label={t("onboarding.language.search")} placeholder={t("onboarding.language.search")} value={query} onChange={(e) => setQuery(e.target.value)} />
            </div>
            <ul role="listbox" className="combo__list scroll-area" aria-label={t("onboarding.language.title")}>
              {filtered.map((l) => (
                <li key={l.code} role="option" aria-selected={l.code === current}>
                  <button type="button" className={`combo__option ${l.code === current ? "combo__option--selected" : ""}`} onClick={() => choose(l.code)}>
                    <span>{l.label}</span>
                    <span className="combo__code">{l.code}</span>
                    {l.code === current && <Icon name="check" size={14} />}
                  </button>
                </li>
              ))}
              {filtered.length === 0 && <li className="combo__empty">{t("onboarding.language.noMatch")}</li>}
            </ul>
          </div>
        )}
      </div>
      <p className="onboarding-hint">{t("onboarding.language.hint")}</p>
    </div>
  );
}
