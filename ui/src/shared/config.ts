// Web addresses the pages reach on their own. The host page may override them
// (window.__MURMEX_CONFIG__) and a build may set VITE_MURMEX_* variables.

export interface WebConfig {
  updateManifestUrl: string;
  productPageUrl: string;
  feedbackUrl: string;
  changelogUrl: string;
}

declare global {
  interface Window {
    __MURMEX_CONFIG__?: Partial<WebConfig>;
  }
}

const env = import.meta.env ?? {};
const host = (env.VITE_MURMEX_WEB_HOST as string | undefined) ?? "https://murmex.app";

const defaults: WebConfig = {
  updateManifestUrl: `${host}/release/murmex/latest.json`,
  productPageUrl: `${host}/murmex`,
  feedbackUrl: `${host}/dashboard/feedback`,
  changelogUrl:
    (env.VITE_MURMEX_CHANGELOG_URL as string | undefined) ?? "https://raw.githubusercontent.com/murmex/murmex/main/CHANGELOG.md",
};

export function webConfig(): WebConfig {
  const override = typeof window !== "undefined" ? window.__MURMEX_CONFIG__ : undefined;
  return { ...defaults, ...(override ?? {}) };
}
