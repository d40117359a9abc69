import { describe, expect, it } from "vitest";
import { tables } from "../../src/shared/i18n/tables";

const en = tables.en;
const PLURAL = /^(.*)_(zero|one|two|few|many|other)$/;

/** Keys a language must have for the English table: plural keys by the language's own categories. */
function requiredKeys(lang: string): string[] {
  const categories = new Intl.PluralRules(lang).resolvedOptions().pluralCategories;
  const keys = new Set<string>();
  for (const key of Object.keys(en)) {
    const plural = key.match(PLURAL);
    if (plural) for (const c of categories) keys.add(`${plural[1]}_${c}`);
    else keys.add(key);
  }
  return [...keys];
}

// Every page and component, as text (the locale tables themselves excluded).
const sources = import.meta.glob<string>(["../../src/**/*.{ts,tsx}", "!../../src/shared/i18n/**"], {
  query: "?raw",
  import: "default",
  eager: true,
});

describe("interface texts", () => {
  it.each(Object.keys(tables).filter((l) => l !== "en"))("%s has every English text", (lang) => {
    const table = tables[lang];
    expect(requiredKeys(lang).filter((k) => !(k in table))).toEqual([]);
  });

  it("every text key written in the pages exists in English", () => {
    const missing: string[] = [];
    expect(Object.keys(sources).length).toBeGreaterThan(10);
    for (const [file, text] of Object.entries(sources)) {
      for (const m of text.matchAll(/\bt\(\s*"([^"]+)"/g)) {
        const key = m[1];
        if (!(key in en) && !(`${key}_other` in en)) missing.push(`${file}: ${key}`);
      }
    }
    expect(missing).toEqual([]);
  });

  it("a shown count picks the language's plural form", async () => {
    const { default: i18n, ensureLanguage } = await import("../../src/shared/i18n");
    await Promise.all(["de", "fr", "ru", "ja", "zh"].map(ensureLanguage));
    const cases: [string, number, string][] = [
      ["en", 1, "1 day"],
      ["en", 3, "3 days"],
      ["de", 1, "1 Tag"],
      ["de", 2, "2 Tage"],
      ["ru", 1, "1 день"],
      ["ru", 3, "3 дня"],
      ["ru", 5, "5 дней"],
      ["ja", 1, "1 日"],
    ];
    for (const [lang, count, want] of cases) {
      expect(i18n.getFixedT(lang)("dashboard.streakDays", { count }), `${lang} ${count}`).toBe(want);
    }
    // The word count has its own plural form, apart from the dictations'.
    const words: [string, number, string][] = [
      ["en", 1, "1 word"],
      ["en", 2, "2 words"],
      ["de", 1, "1 Wort"],
      ["fr", 1, "1 mot"],
      ["ru", 21, "21 слово"],
      ["ru", 3, "3 слова"],
      ["ru", 11, "11 слов"],
      ["zh", 1, "1 个字词"],
    ];
    for (const [lang, count, want] of words) {
      expect(i18n.getFixedT(lang)("dashboard.last7Words", { count, units: String(count) }), `${lang} ${count}`).toBe(want);
    }
  });

  // The polish feature has one name per language, on every page that names it.
  it.each([
    ["en", /polish/i],
    ["de", /überarbeit/i],
    ["es", /pul/i],
    ["fr", /reformul/i],
    ["it", /rifini/i],
    ["pt", /refin/i],
    ["ru", /шлифов/i],
    ["ja", /整形/],
    ["ko", /다듬/],
    ["zh", /润色/],
  ])("%s names the polish feature with one word", (lang, word) => {
    const keys = [
      "cloud.tabs.polish",
      "cloud.polish.title",
      "cloud.polish.chooseTitle",
      "model.tabs.polish",
      "model.polishSection.title",
      "model.polish.deleteTitle",
      "model.polishServer.missing",
      "model.polishServer.answering",
      "localAi.polish.title",
      "history.notPolished",
      "about.feature.polish.title",
    ];
    const table = tables[lang];
    expect(keys.filter((k) => !word.test(table[k] ?? "")).map((k) => `${k}: ${table[k]}`)).toEqual([]);
  });
});
