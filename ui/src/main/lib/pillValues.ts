export const DEFAULT_PILL_COLOR = "#1d1d1d";

export const PILL_COLOR_PRESETS: { value: string; labelKey: string }[] = [
  { value: "#1d1d1d", labelKey: "general.display.pillBackgroundColor.dark" },
  { value: "#26324a", labelKey: "general.display.pillBackgroundColor.slate" },
  { value: "#2f3a32", labelKey: "general.display.pillBackgroundColor.forest" },
  { value: "#472b39", labelKey: "general.display.pillBackgroundColor.plum" },
  { value: "#4a3728", labelKey: "general.display.pillBackgroundColor.copper" },
];

export function normalizePillColor(value: unknown): string {
  return typeof value === "string" && /^#[0-9a-fA-F]{6}$/.test(value) ? value.toLowerCase() : DEFAULT_PILL_COLOR;
}

export function normalizePillOpacity(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 1;
  return Math.min(1, Math.max(0.2, value));
}

export const PILL_SIZE_KEYS: Record<number, string> = {
  1: "general.display.pillSize.small",
  2: "general.display.pillSize.default",
  3: "general.display.pillSize.medium",
  4: "general.display.pillSize.large",
  5: "general.display.pillSize.xlarge",
};

export function pillSizeKey(size: unknown): string {
  return (typeof size === "number" && PILL_SIZE_KEYS[size]) || PILL_SIZE_KEYS[2];
}
