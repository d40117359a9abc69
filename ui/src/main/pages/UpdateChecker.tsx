import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { webConfig } from "../../shared/config";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import { Icon } from "../components/Icons";
import { Button, Spinner } from "../components/ui";
import { getAppVersion, openExternal, reportOpenFailure } from "../components/platform";
import { isNewerVersion } from "../lib/version";

const INVALID_MANIFEST = "the update information is not valid";
// fetch rejects a failed connection with a TypeError in the engine's own words ("Load failed",
// "Failed to fetch"), which tell a user nothing.
const UNREACHABLE = "the update server could not be reached";
const MAX_REASON = 160;

/** One line, bounded: a server's error page must not flood the status line. */
function shortReason(text: string): string {
  const line = text.replace(/\s+/g, " ").trim();
  return line.length > MAX_REASON ? `${line.slice(0, MAX_REASON - 1)}…` : line;
}

interface UpdateInfo {
  version: string;
  notes?: string;
  url: string;
}

export function UpdateChecker() {
  const { t, i18n } = useTranslation();
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [current, setCurrent] = useState<string | null>(null);
  const [lastCheck, setLastCheck] = useState<Date | null>(null);

  const check = useCallback(async () => {
    setChecking(true);
    setError(null);
    try {
      const config = webConfig();
      const [response, version] = await Promise.all([fetch(config.updateManifestUrl, { cache: "no-store" }).catch((err: unknown) => {
          throw err instanceof TypeError ? new Error(UNREACHABLE) : err;
        }), getAppVersion()]);
      setCurrent(version);
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      const manifest = (await response.json().catch(() => null)) as { version?: unknown; notes?: unknown; url?: unknown } | null;
      if (!manifest || typeof manifest !== "object" || Array.isArray(manifest)) throw new Error(INVALID_MANIFEST);
      if (typeof manifest.version === "string" && isNewerVersion(manifest.version, version)) {
        setUpdate({
          version: manifest.version.replace(/^v/i, ""),
          notes: typeof manifest.notes === "string" ? manifest.notes : undefined,
          url: typeof manifest.url === "string" && manifest.url ? manifest.url : config.productPageUrl,
        });
      } else {
        setUpdate(null);
      }
      setLastCheck(new Date());
    } catch (err) {
      const reason = shortReason(errorText(err));
      UiLogger.warn("update_check_failed", { error: reason });
      setError(reason ? t("update.checkFailedReason", { error: reason }) : t("update.checkFailed"));
    } finally {
      setChecking(false);
    }
  }, [t]);

  useEffect(() => {
    void check();
    // once per opening
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const download = () => {
    if (!update) return;
    openExternal(update.url).catch((err) => reportOpenFailure("failed_to_open_download_url", err));
  };

  return (
    <div className="update-checker" data-testid="update-checker">
      <div className="update-checker__status">
        <div className="update-checker__line" data-testid="update-status">
          {checking ? (
            <>
              <Spinner size={16} />
              <span>{t("update.checking")}</span>
            </>
          ) : error ? (
            <>
              <Icon name="alertCircle" size={18} className="text-danger" />
              <span>{error}</span>
            </>
          ) : update ? (
            <>
              <Icon name="download" size={18} className="text-success" />
              <span>{t("update.available")}</span>
            </>
          ) : (
            <>
              <Icon name="checkCircle" size={18} className="text-success" />
              <span>
                {t("update.upToDate")}
                {current ? ` · v${current}` : ""}
              </span>
            </>
          )}
        </div>
        <Button size="sm" variant="outline" disabled={checking} onClick={() => void check()}>
          <Icon name="refresh" size={14} />
          {t("update.checkNow")}
        </Button>
      </div>
      {update && !checking && (
        <div className="update-card" data-testid="update-card">
          <div className="update-card__row">
            <div>
              <p className="update-card__version">
                {t("update.newVersion")}: v{update.version}
              </p>
              <p className="update-card__current">
                {t("update.currentVersion")}: v{current}
              </p>
            </div>
            <Button variant="primary" size="sm" onClick={download}>
              <Icon name="download" size={14} />
              {t("update.download")}
            </Button>
          </div>
          {update.notes && <pre className="update-card__notes">{update.notes}</pre>}
        </div>
      )}
      {lastCheck && !checking && (
        <p className="update-checker__last">
          {t("update.lastChecked")}: {lastCheck.toLocaleString(i18n.language)}
        </p>
      )}
    </div>
  );
}
