import { beforeEach, describe, expect, it, vi } from "vitest";
import { tables } from "../../src/shared/i18n/tables";

const en = tables.en;

function browserLanguages(list: string[]) {
  Object.defineProperty(window.navigator, "languages", { value: list, configurable: true });
  Object.defineProperty(window.navigator, "language", { value: list[0], configurable: true });
}

async function freshI18n() {
  vi.resetModules();
  const module = await import("../../src/shared/i18n");
  await module.i18nReady;
  return module.default;
}

describe("interface language", () => {
  beforeEach(() => localStorage.clear());

  it("follows the browser (fr-CA → French), caches the tag, and falls back to English per key", async () => {
    browserLanguages(["fr-CA", "en"]);
    const i18n = await freshI18n();
    expect(i18n.t("nav.history")).not.toBe(en["nav.history"]);
    expect(i18n.t("onboarding.next")).toBe("Suivant");
    expect(localStorage.getItem("app_language")).toBe("fr-CA");
    expect(i18n.t("key.missing.everywhere", "Given default")).toBe("Given default");
    const fr = tables.fr;
    const missing = Object.keys(en).find((k) => !(k in fr));
    if (missing) expect(i18n.t(missing)).toBe(en[missing]);
  });

  it("prefers the stored language over the browser's", async () => {
    browserLanguages(["de-DE"]);
    localStorage.setItem("app_language", "ja");
    const i18n = await freshI18n();
    expect(i18n.language).toBe("ja");
  });

  it('choosing "auto" forgets the stored language and follows the browser', async () => {
    browserLanguages(["es-ES"]);
    localStorage.setItem("app_language", "de");
    vi.resetModules();
    const fresh = await import("../../src/shared/i18n");
    await fresh.setInterfaceLanguage("auto");
    expect(localStorage.getItem("app_language")).toBeNull();
    expect(fresh.default.language).toBe("es-ES");
    await fresh.setInterfaceLanguage("it");
    expect(localStorage.getItem("app_language")).toBe("it");
    expect(fresh.default.t("onboarding.next")).toBe(tables.it["onboarding.next"]);
  });

  it("carries only English until another language is chosen", async () => {
    browserLanguages(["en-US"]);
    const i18n = await freshI18n();
    expect(i18n.hasResourceBundle("en", "translation")).toBe(true);
    expect(i18n.hasResourceBundle("fr", "translation")).toBe(false);
  });

  it("keeps placeholders in every table", async () => {
    for (const [lang, table] of Object.entries(tables)) {
      for (const [key, text] of Object.entries(table as Record<string, string>)) {
        // Plural forms English lacks (few, many) compare with its "other" form.
        const enKey = key in en ? key : key.replace(/_(zero|two|few|many)$/, "_other");
        expect(enKey in en, `${lang}: unknown key ${key}`).toBe(true);
        const wanted = (en[enKey].match(/\{\{\w+\}\}/g) ?? []).sort();
        const got = (text.match(/\{\{\w+\}\}/g) ?? []).sort();
        expect(got, `${lang}: ${key}`).toEqual(wanted);
      }
    }
  });
});

describe("validLanguageTag", () => {
  it("refuses the bare system locale names that Intl rejects", async () => {
    const { validLanguageTag } = await import("../../src/shared/i18n/index");
    expect(validLanguageTag("C")).toBeUndefined();
    expect(validLanguageTag("")).toBeUndefined();
    expect(validLanguageTag(null)).toBeUndefined();
    expect(validLanguageTag("de-de")).toBe("de-DE");
  });
});
