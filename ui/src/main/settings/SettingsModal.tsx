import { useEffect, useId, useState } from "react";
import { useTranslation } from "react-i18next";
import { Icon, type IconName } from "../components/Icons";
import { ModalCloseButton, ModalFrame } from "../components/Modal";
import { BadgeDot } from "../components/ui";
import { useModelPresence, usePermissionBadge } from "../shell/badges";
import type { SettingsSection } from "../shell/settingsRouting";
import { GeneralSettingsPage } from "./GeneralSettingsPage";
import { HotkeyPage } from "../pages/HotkeyPage";
import { LocalAiPage } from "../pages/LocalAiPage";
import { CloudPage } from "../pages/CloudPage";
import { PermissionPage } from "../pages/PermissionPage";

const SECTIONS: { id: SettingsSection; icon: IconName }[] = [
  { id: "basics", icon: "sliders" },
  { id: "recording", icon: "keyboard" },
  { id: "transcription", icon: "waveform" },
  { id: "models", icon: "cpu" },
  { id: "cloud", icon: "cloud" },
  { id: "permissions", icon: "shield" },
];

interface SettingsModalProps {
  open: boolean;
  initialSection?: SettingsSection;
  cloudInitialTab?: string;
  onOpenChange: (open: boolean) => void;
}

export function SettingsModal({ open, initialSection = "basics", cloudInitialTab, onOpenChange }: SettingsModalProps) {
  const { t } = useTranslation();
  const [section, setSection] = useState<SettingsSection>(initialSection);
  const titleId = useId();
  const descId = useId();

  useEffect(() => {
    if (open) setSection(initialSection);
  }, [open, initialSection]);

  const modelPresent = useModelPresence(open, open);
  const permissionMissing = usePermissionBadge();

  const badgeFor = (id: SettingsSection) => (id === "models" && !modelPresent) || (id === "permissions" && permissionMissing);

  return (
    <ModalFrame open={open} onRequestClose={() => onOpenChange(false)} labelledBy={titleId} testId="settings-modal">
      <div className="settings-modal">
        <nav className="settings-modal__nav" aria-labelledby={titleId}>
          <h2 id={titleId} className="settings-modal__title">
            {t("settingsModal.title")}
          </h2>
          <p id={descId} className="sr-only">
            {t("settingsModal.description")}
          </p>
          {SECTIONS.map(({ id, icon }) => (
            <button
              key={id}
              type="button"
              className={`settings-modal__nav-item ${section === id ? "settings-modal__nav-item--active" : ""}`}
              aria-current={section === id ? "page" : undefined}
              data-section={id}
              onClick={() => setSection(id)}
            >
              <Icon name={icon} size={18} active={section === id} />
              <span>{t(`settingsModal.${id}.title`)}</span>
              {badgeFor(id) && <BadgeDot />}
            </button>
          ))}
        </nav>
        <div className="settings-modal__main">
          <header className="settings-modal__header">
            <div>
              <h3 className="settings-modal__section-title" data-testid="settings-section-title">
                {t(`settingsModal.${section}.title`)}
              </h3>
              <p className="settings-modal__section-description">{t(`settingsModal.${section}.description`)}</p>
            </div>
            <ModalCloseButton onClick={() => onOpenChange(false)} label={t("settingsModal.close")} />
          </header>
          <div className="settings-modal__content scroll-area" key={section}>
            {section === "basics" && <GeneralSettingsPage variant="modal" fixedTab="general" />}
            {section === "recording" && <HotkeyPage variant="modal" />}
            {section === "transcription" && <GeneralSettingsPage variant="modal" fixedTab="transcription" />}
            {section === "models" && <LocalAiPage variant="modal" />}
            {section === "cloud" && <CloudPage variant="modal" initialTab={cloudInitialTab} />}
            {section === "permissions" && <PermissionPage variant="modal" />}
          </div>
        </div>
      </div>
    </ModalFrame>
  );
}
