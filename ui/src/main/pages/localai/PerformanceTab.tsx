import { useTranslation } from "react-i18next";
import { errorText } from "../../../shared/ipc";
import { UiLogger } from "../../../shared/logger";
import { Card, Select, SettingRow, Switch } from "../../components/ui";
import { useSettingsContext } from "../../settings/SettingsProvider";

const IDLE_MINUTES = [0, 5, 10, 15, 30, 60];

/** The performance settings of local recognition that exist today. */
export function PerformanceTab() {
  const { t } = useTranslation();
  const { settings, updateSetting } = useSettingsContext();
  const write = (key: string, value: unknown) =>
    updateSetting(key, value).catch((error) => UiLogger.error("failed_to_update_setting", { key, error: errorText(error) }));
  const idle = settings?.idle_unload_minutes ?? 0;
  const options = (IDLE_MINUTES.includes(idle) ? IDLE_MINUTES : [...IDLE_MINUTES, idle].sort((a, b) => a - b)).map((m) => ({
    value: String(m),
    label: m === 0 ? t("localAi.performance.never") : t("localAi.performance.minutes", { count: m }),
  }));
  return (
    <Card title={t("localAi.performance.title")} description={t("localAi.performance.description")}>
      <SettingRow label={t("localAi.performance.gpu")} description={t("localAi.performance.gpuDescription")} htmlFor="local-ai-gpu">
        <Switch
          id="local-ai-gpu"
          label={t("localAi.performance.gpu")}
          checked={settings?.gpu_acceleration ?? false}
          onChange={(value) => void write("gpu_acceleration", value)}
        />
      </SettingRow>
      <SettingRow label={t("localAi.performance.idle")} description={t("localAi.performance.idleDescription")} htmlFor="local-ai-idle">
        <Select
          id="local-ai-idle"
          label={t("localAi.performance.idle")}
          value={String(idle)}
          onChange={(value) => void write("idle_unload_minutes", Number(value))}
          options={options}
        />
      </SettingRow>
    </Card>
  );
}
