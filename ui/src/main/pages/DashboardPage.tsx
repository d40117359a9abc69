import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { historyCommands } from "../../shared/commands";
import { events } from "../../shared/events";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import type { DailyUsage, DashboardStats, EngineUsage } from "../../shared/types";
import { Icon, type IconName } from "../components/Icons";
import { Card, EmptyState, PageHeader } from "../components/ui";
import { useEventSubscriptions } from "../components/useEventSubscriptions";
import { engineName } from "../lib/engineNames";
import { formatDuration } from "../lib/format";

function StatCard({ icon, label, value, detail, testId }: { icon: IconName; label: string; value: string; detail?: string; testId?: string }) {
  return (
    <div className="stat-card" data-testid={testId}>
      <span className="stat-card__icon">
        <Icon name={icon} size={18} />
      </span>
      <span className="stat-card__label">{label}</span>
      <span className="stat-card__value">{value}</span>
      {detail && <span className="stat-card__detail">{detail}</span>}
    </div>
  );
}

export function DashboardPage() {
  const { t, i18n } = useTranslation();
  const [stats, setStats] = useState<DashboardStats | null>(null);
  const [daily, setDaily] = useState<DailyUsage[]>([]);
  const [engines, setEngines] = useState<EngineUsage[]>([]);
  const [failed, setFailed] = useState(false);

  const load = useCallback(() => {
    Promise.all([historyCommands.getDashboardStats(), historyCommands.getDailyUsage(30), historyCommands.getEngineUsage()]).then(
      ([s, d, e]) => {
        setStats(s);
        setDaily(d);
        setEngines(e);
        setFailed(false);
      },
      (error) => {
        UiLogger.error("failed_to_load_dashboard", { error: errorText(error) });
        setFailed(true);
      },
    );
  }, []);
  useEffect(load, [load]);
  useEventSubscriptions(() => [events.onTranscriptionComplete(load)], [load]);

  const n = (value: number) => value.toLocaleString(i18n.language);
  const maxDaily = Math.max(1, ...daily.map((d) => d.count));
  const maxEngine = Math.max(1, ...engines.map((e) => e.count));

  return (
    <div className="page dashboard-page">
      <PageHeader title={t("dashboard.title")} description={t("dashboard.description")} />
      {failed && !stats && <EmptyState icon="alertCircle">{t("dashboard.loadFailed")}</EmptyState>}
      {stats && (
        <>
          <div className="stat-grid">
            <StatCard icon="waveform" testId="stat-total" label={t("dashboard.totalCount")} value={n(stats.total_count)} detail={t("dashboard.todayCount", { count: stats.today_count })} />
            <StatCard
              icon="type"
              label={t("dashboard.totalWords")}
              value={n(stats.total_output_units)}
              detail={stats.avg_output_units !== null ? t("dashboard.avgWords", { count: Math.round(stats.avg_output_units) }) : undefined}
            />
            <StatCard
              icon="clock"
              label={t("dashboard.audioTime")}
              value={formatDuration(stats.total_audio_ms)}
              detail={stats.avg_audio_ms !== null ? t("dashboard.avgAudio", { duration: formatDuration(stats.avg_audio_ms) }) : undefined}
            />
            <StatCard
              icon="flame"
              label={t("dashboard.streak")}
              value={t("dashboard.streakDays", { count: stats.current_streak_days })}
              detail={t("dashboard.longestStreak", { count: stats.longest_streak_days })}
            />
          </div>

          <div className="dashboard-columns">
            <Card title={t("dashboard.dailyTitle")} description={t("dashboard.dailyDesc")} className="dashboard-columns__wide">
              {stats.total_count === 0 ? (
                <EmptyState icon="waveform">{t("dashboard.noData")}</EmptyState>
              ) : (
                <div className="bar-chart" role="img" aria-label={t("dashboard.dailyTitle")}>
                  {daily.map((d) => (
                    <div key={d.date} className="bar-chart__col" title={`${d.date}: ${d.count}`}>
                      <div className="bar-chart__bar" style={{ height: `${(d.count / maxDaily) * 100}%` }} />
                    </div>
                  ))}
                </div>
              )}
              <div className="dashboard-summary">
                <span>
                  <strong>{t("dashboard.last7")}</strong> · {t("dashboard.last7Dictations", { count: stats.last_7_days_count })} ·{" "}
                    {t("dashboard.last7Words", { count: stats.last_7_days_output_units, units: n(stats.last_7_days_output_units) })}
                </span>
                <span className="dashboard-summary__chips">
                  <span className="chip">
                    {t("dashboard.local")} {n(stats.local_count)}
                  </span>
                  <span className="chip">
                    {t("dashboard.cloud")} {n(stats.cloud_count)}
                  </span>
                  <span className="chip">
                    {t("dashboard.polished")} {n(stats.polish_count)}
                  </span>
                </span>
              </div>
            </Card>
            <Card title={t("dashboard.enginesTitle")} description={t("dashboard.enginesDesc")}>
              {engines.length === 0 ? (
                <EmptyState icon="cpu">{t("dashboard.noData")}</EmptyState>
              ) : (
                <ul className="engine-list">
                  {engines.map((e) => (
                    <li key={e.engine} className="engine-list__row">
                      <div className="engine-list__head">
                        <span className="engine-list__name">{engineName(e.engine, t)}</span>
                        <span className="engine-list__count">
                          {n(e.count)}
                          {e.avg_stt_ms !== null && <span className="engine-list__avg"> · {t("dashboard.engineAvg", { ms: n(e.avg_stt_ms) })}</span>}
                        </span>
                      </div>
                      <div className="meter">
                        <div className="meter__fill" style={{ width: `${(e.count / maxEngine) * 100}%` }} />
                      </div>
                    </li>
                  ))}
                </ul>
              )}
            </Card>
          </div>
        </>
      )}
    </div>
  );
}
