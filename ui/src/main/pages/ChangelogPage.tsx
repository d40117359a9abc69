import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { useTranslation } from "react-i18next";
import { webConfig } from "../../shared/config";
import { UiLogger } from "../../shared/logger";
import { Icon } from "../components/Icons";
import { Button, Card, EmptyState, PageHeader, Spinner } from "../components/ui";
import { renderChangelog } from "../lib/changelog";

export const MIN_LOADING_MS = 1000;

export function ChangelogPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [html, setHtml] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [failed, setFailed] = useState(false);
  const run = useRef(0);

  const load = useCallback(async () => {
    const id = ++run.current;
    setLoading(true);
    setFailed(false);
    const started = Date.now();
    let result: string | null = null;
    let error: unknown = null;
    try {
      const response = await fetch(webConfig().changelogUrl, { cache: "no-store" });
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      result = renderChangelog(await response.text());
    } catch (err) {
      error = err;
    }
    const wait = MIN_LOADING_MS - (Date.now() - started);
    if (wait > 0) await new Promise((resolve) => window.setTimeout(resolve, wait));
    if (id !== run.current) return;
    if (error !== null) {
      UiLogger.error("changelog_fetch_failed", { error: error instanceof Error && error.message ? error.message : "Unknown error" });
      setFailed(true);
    } else {
      setHtml(result);
    }
    setLoading(false);
  }, []);

  useEffect(() => {
    void load();
    return () => {
      run.current++;
    };
  }, [load]);

  return (
    <div className="page changelog-page">
      <PageHeader
        title={t("about.changelog.title")}
        description={t("about.changelog.description")}
        actions={
          <Button variant="ghost" size="sm" onClick={() => navigate("/about")}>
            <Icon name="chevronLeft" size={14} />
            {t("about.changelog.back")}
          </Button>
        }
      />
      <Card>
        {loading ? (
          <div className="centered">
            <Spinner size={22} label={t("common.loading")} />
          </div>
        ) : failed ? (
          <div className="centered centered--column">
            <p className="text-danger">{t("about.changelog.error")}</p>
            <Button variant="outline" size="sm" onClick={() => void load()}>
              {t("about.changelog.retry")}
            </Button>
          </div>
        ) : html ? (
          <div className="prose scroll-area" data-testid="changelog" dangerouslySetInnerHTML={{ __html: html }} />
        ) : (
          <EmptyState>{t("about.changelog.empty")}</EmptyState>
        )}
      </Card>
    </div>
  );
}
