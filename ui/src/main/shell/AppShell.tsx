import { useCallback, useEffect, useRef, useState } from "react";
import { NavLink, Outlet, useLocation } from "react-router";
import { useTranslation } from "react-i18next";
import { systemCommands } from "../../shared/commands";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import { webConfig } from "../../shared/config";
import { Icon, LogoMark, type IconName } from "../components/Icons";
import { BadgeDot } from "../components/ui";
import { openExternal, reportOpenFailure } from "../components/platform";
import { StartupNotices } from "../components/StartupNotices";
import { OnboardingModal } from "../onboarding/OnboardingModal";
import { SettingsModal } from "../settings/SettingsModal";
import { isSettingsPath, sectionForPath, type SettingsSection } from "./settingsRouting";
import { useModelPresence, usePermissionBadge, useUpdateBadge } from "./badges";
import { useOnboarding } from "./useOnboarding";

function NavItem({ to, icon, label, active, badge, end }: {
  to: string;
  icon: IconName;
  label: string;
  active: boolean;
  badge?: boolean;
  end?: boolean;
}) {
  return (
    <NavLink
      to={to}
      end={end}
      className={`navigation-item ${active ? "navigation-item--active" : ""}`}
      aria-current={active ? "page" : undefined}
    >
      <Icon name={icon} size={18} active={active} />
      <span className="navigation-item__label">{label}</span>
      {badge && <BadgeDot />}
    </NavLink>
  );
}

export function AppShell() {
  const { t } = useTranslation();
  const location = useLocation();
  const path = location.pathname;

  const [modalOpen, setModalOpen] = useState(false);
  const [section, setSection] = useState<SettingsSection>("basics");
  const [cloudTab, setCloudTab] = useState<string | undefined>(undefined);
  const frameRef = useRef<number | null>(null);

  const openSettings = useCallback((next: SettingsSection, tab?: string) => {
    setSection(next);
    setCloudTab(tab);
    if (frameRef.current !== null) cancelAnimationFrame(frameRef.current);
    frameRef.current = requestAnimationFrame(() => {
      frameRef.current = null;
      setModalOpen(true);
    });
  }, []);

  useEffect(
    () => () => {
      if (frameRef.current !== null) cancelAnimationFrame(frameRef.current);
    },
    [],
  );

  const navState = location.state as { cloudTab?: string } | null;
  useEffect(() => {
    if (isSettingsPath(path)) openSettings(sectionForPath(path), navState?.cloudTab);
    // location.key changes on every navigation, also to the same path with a new state
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path, location.key]);

  const permissionMissing = usePermissionBadge();
  const modelPresent = useModelPresence();
  const updateAvailable = useUpdateBadge();
  const onboarding = useOnboarding();

  const handleOnboardingClose = useCallback(async () => {
    onboarding.closeOnboarding();
    let microphone: string | undefined;
    try {
      microphone = await systemCommands.checkPermission("microphone");
    } catch {
      microphone = undefined;
    }
    if (microphone === "not_determined") {
      systemCommands.applyPermission("microphone").catch((error) =>
        UiLogger.error("failed_to_apply_microphone_permission", { error: errorText(error) }),
      );
    }
    let accessibility = "granted";
    try {
      accessibility = await systemCommands.checkPermission("accessibility");
    } catch {
      accessibility = "granted";
    }
    if (accessibility !== "granted") {
      systemCommands.applyPermission("accessibility").catch((error) =>
        UiLogger.error("failed_to_apply_accessibility_permission", { error: errorText(error) }),
      );
    }
  }, [onboarding]);

  const openFeedback = () => {
    openExternal(webConfig().feedbackUrl).catch((error) => reportOpenFailure("failed_to_open_feedback", error));
  };

  const linkActive = (target: string) => !modalOpen && (target === "/" ? path === "/" : path === target || path.startsWith(`${target}/`));
  const settingsActive = modalOpen || isSettingsPath(path);

  return (
    <div className="app-shell">
      <aside className="sidebar">
        <div className="sidebar__brand">
          <LogoMark size={30} />
          <span className="sidebar__name">{t("app.name")}</span>
        </div>
        <nav className="sidebar__nav" aria-label="Main">
          <NavItem to="/" end icon="dashboard" label={t("nav.dashboard")} active={linkActive("/")} />
          <NavItem to="/history" icon="history" label={t("nav.history")} active={linkActive("/history")} />
          <NavItem to="/dictionary" icon="dictionary" label={t("nav.dictionary")} active={linkActive("/dictionary")} />
          <button
            type="button"
            className={`navigation-item ${settingsActive ? "navigation-item--active" : ""}`}
            onClick={() => openSettings(sectionForPath(path))}
            data-testid="nav-settings"
          >
            <Icon name="settings" size={18} active={settingsActive} />
            <span className="navigation-item__label">{t("nav.settings")}</span>
            {(!modelPresent || permissionMissing) && <BadgeDot />}
          </button>
          <NavItem to="/about" icon="info" label={t("nav.about")} active={linkActive("/about")} badge={updateAvailable} />
        </nav>
        <nav className="sidebar__support" aria-label="Support">
          <button type="button" className="navigation-item" onClick={openFeedback}>
            <Icon name="feedback" size={18} />
            <span className="navigation-item__label">{t("nav.feedback")}</span>
            <Icon name="external" size={12} className="navigation-item__external" />
          </button>
        </nav>
      </aside>
      <main className="main-area" id="main-scroll">
        <div className="main-area__content">
          <StartupNotices />
          <Outlet />
        </div>
      </main>
      <OnboardingModal isOpen={onboarding.isOpen} onClose={handleOnboardingClose} resetCount={onboarding.resetCount} />
      <SettingsModal
        open={modalOpen}
        initialSection={section}
        cloudInitialTab={cloudTab}
        onOpenChange={(open) => {
          if (!open) setModalOpen(false);
        }}
      />
    </div>
  );
}
