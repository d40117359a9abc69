import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { useTranslation } from "react-i18next";
import { Icon, LogoMark, type IconName } from "../components/Icons";
import { Button, Card } from "../components/ui";
import { getAppVersion } from "../components/platform";
import { UpdateChecker } from "./UpdateChecker";

export const LOGS_HOLD_MS = 800;

const FEATURES: { key: string; icon: IconName }[] = [
  { key: "privacy", icon: "lock" },
  { key: "voice", icon: "waveform" },
  { key: "hotkey", icon: "keyboard" },
  { key: "insert", icon: "cursor" },
  { key: "polish", icon: "sparkles" },
  { key: "design", icon: "feather" },
];

function AppleLogo() {
  return (
    <svg viewBox="0 0 24 24" width="22" height="22" className="platform-logo platform-logo--invert" aria-hidden="true">
      <path
        fill="currentColor"
        d="M16.4 12.6c0-2.5 2-3.7 2.1-3.8c-1.2-1.7-3-1.9-3.6-2c-1.5-.2-3 .9-3.8.9s-2-.9-3.3-.9c-1.7 0-3.3 1-4.2 2.5c-1.8 3.1-.5 7.7 1.3 10.2c.9 1.2 1.9 2.6 3.2 2.6s1.8-.8 3.3-.8s2 .8 3.3.8s2.2-1.3 3-2.5c1-1.4 1.4-2.8 1.4-2.9c0 0-2.7-1-2.7-4.1zM14 5.1c.7-.8 1.1-2 1-3.1c-1 0-2.2.7-2.9 1.5c-.6.7-1.2 1.9-1 3c1.1.1 2.2-.6 2.9-1.4z"
      />
    </svg>
  );
}

function WindowsLogo() {
  return (
    <svg viewBox="0 0 24 24" width="20" height="20" className="platform-logo" aria-hidden="true">
      <path fill="#0078d4" d="M3 5.5l7.5-1v7H3zm0 13l7.5 1v-7H3zM11.5 4.3L21 3v8.5h-9.5zm0 15.4L21 21v-8.5h-9.5z" />
    </svg>
  );
}

function LinuxLogo() {
  return (
    <svg viewBox="0 0 24 24" width="20" height="20" className="platform-logo" aria-hidden="true">
      <ellipse cx="12" cy="13" rx="6.5" ry="8.5" fill="currentColor" />
      <ellipse cx="12" cy="15" rx="4" ry="5.5" fill="#fff" />
      <circle cx="10" cy="9" r="1" fill="#fff" />
      <circle cx="14" cy="9" r="1" fill="#fff" />
      <path d="M10.5 11h3l-1.5 1.5z" fill="#f5a623" />
    </svg>
  );
}

export function AboutPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [version, setVersion] = useState<string | null>(null);
  const holdTimer = useRef<number | null>(null);

  useEffect(() => {
    getAppVersion().then(setVersion, () => setVersion(null));
  }, []);

  const cancelHold = () => {
    if (holdTimer.current !== null) {
      window.clearTimeout(holdTimer.current);
      holdTimer.current = null;
    }
  };
  useEffect(() => cancelHold, []);

  return (
    <div className="page about-page">
      <header className="about-hero">
        <LogoMark size={96} className="about-hero__logo" />
        <h1 className="about-hero__name">{t("app.name")}</h1>
        <p className="about-hero__tagline">{t("app.tagline")}</p>
        <span className="chip chip--version" data-testid="app-version">
          v{version ?? "..."}
        </span>
      </header>

      <Card title={t("about.updates")} description={t("about.updatesDesc")}>
        <UpdateChecker />
      </Card>

      <Card title={t("about.features")} description={t("about.featuresDesc")}>
        <div className="feature-grid">
          {FEATURES.map((f, i) => (
            <div key={f.key} className="feature-tile">
              <span className={`feature-tile__icon ${i === 0 ? "feature-tile__icon--accent" : ""}`}>
                <Icon name={f.icon} size={18} />
              </span>
              <div>
                <p className="feature-tile__title">{t(`about.feature.${f.key}.title`)}</p>
                <p className="feature-tile__desc">{t(`about.feature.${f.key}.description`)}</p>
              </div>
            </div>
          ))}
        </div>
      </Card>

      <Card title={t("about.platforms.title")} description={t("about.platforms.description")}>
        <div className="feature-grid">
          <div className="feature-tile">
            <span className="feature-tile__icon">
              <AppleLogo />
            </span>
            <div>
              <p className="feature-tile__title">macOS</p>
              <p className="feature-tile__desc">12.0+</p>
            </div>
          </div>
          <div className="feature-tile">
            <span className="feature-tile__icon">
              <WindowsLogo />
            </span>
            <div>
              <p className="feature-tile__title">Windows</p>
              <p className="feature-tile__desc">10+</p>
            </div>
          </div>
          <div className="feature-tile" data-testid="platform-linux">
            <span className="feature-tile__icon">
              <LinuxLogo />
            </span>
            <div>
              <p className="feature-tile__title">Linux</p>
              <p className="feature-tile__desc">X11</p>
            </div>
          </div>
        </div>
      </Card>

      <footer
        className="about-footer"
        data-testid="about-footer"
        onPointerDown={() => {
          cancelHold();
          holdTimer.current = window.setTimeout(() => {
            holdTimer.current = null;
            navigate("/logs");
          }, LOGS_HOLD_MS);
        }}
        onPointerUp={cancelHold}
        onPointerLeave={cancelHold}
        onPointerCancel={cancelHold}
      >
        <p className="about-footer__rights">{t("about.copyright", { year: new Date().getFullYear() })}</p>
        <Button variant="ghost" size="sm" onClick={() => navigate("/changelog")}>
          <Icon name="history" size={14} />
          {t("about.changelog.view")}
        </Button>
      </footer>
    </div>
  );
}
