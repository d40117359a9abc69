// Rules of the Polish tab that need no React: which model to select, how a
// device warning reads.

export interface PolishCompatibility {
  level?: string;
  code?: string;
  minimum_memory_mb?: number;
  recommended_memory_mb?: number;
  device_memory_mb?: number | null;
  logical_cpu_count?: number;
}

export interface PolishModelRow {
  id: string;
  name: string;
  size: string;
  downloaded: boolean;
  compatibility?: PolishCompatibility | null;
}

/** Reads one row of get_polish_models, tolerating missing keys. */
export function toPolishModelRow(raw: Record<string, unknown>): PolishModelRow {
  const compat = raw.compatibility;
  return {
    id: String(raw.id ?? ""),
    name: String(raw.name ?? raw.id ?? ""),
    size: String(raw.size ?? ""),
    downloaded: raw.downloaded === true,
    compatibility: compat && typeof compat === "object" ? (compat as PolishCompatibility) : null,
  };
}

/** "16GB", "1.5GB", "512MB"; null reads as unknown. */
export function formatMemory(mb: number | null | undefined, unknown: string): string {
  if (mb === null || mb === undefined || !Number.isFinite(mb)) return unknown;
  if (mb >= 1024) {
    const gb = Math.round((mb / 1024) * 10) / 10;
    return `${Number.isInteger(gb) ? gb.toFixed(0) : gb.toFixed(1)}GB`;
  }
  return `${Math.round(mb)}MB`;
}

export function needsWarning(row: PolishModelRow): boolean {
  return Boolean(row.compatibility && row.compatibility.level !== "smooth");
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

/** The device warning of a row, or null when it suits this machine. */
export function compatibilityMessage(row: PolishModelRow, t: Translate): string | null {
  const c = row.compatibility;
  if (!c || c.level === "smooth") return null;
  const unknown = t("model.polish.compat.unknownMemory");
  const values = {
    deviceMemory: formatMemory(c.device_memory_mb, unknown),
    minimumMemory: formatMemory(c.minimum_memory_mb, unknown),
    recommendedMemory: formatMemory(c.recommended_memory_mb, unknown),
    cpuThreads: c.logical_cpu_count ?? 0,
  };
  switch (c.code) {
    case "memory_below_minimum":
      return t("model.polish.compat.memory_below_minimum", values);
    case "memory_below_recommended":
      return t("model.polish.compat.memory_below_recommended", values);
    case "cpu_threads_low":
      return t("model.polish.compat.cpu_threads_low", values);
    default:
      return t("model.polish.compat.memory_unknown", values);
  }
}

/**
 * The model to select when the current one is not a downloaded model:
 * the first downloaded model, or null when nothing needs to change.
 */
export function selectionFix(rows: PolishModelRow[], selected: string): string | null {
  const downloaded = rows.filter((r) => r.downloaded);
  if (downloaded.length === 0) return null;
  if (downloaded.some((r) => r.id === selected)) return null;
  return downloaded[0].id;
}
