// The interface texts a page carries: English (the fallback) always, any other
// language only once it is chosen, fetched as its own chunk.
import en from "./locales/en";
import { UI_LANGUAGES } from "./languages";
import { codeOfPath, joinTables, type Table } from "./merge";

const englishPages = import.meta.glob<{ default: Table }>("./locales/*/en.ts", { eager: true });
const otherBases = import.meta.glob<{ default: Table }>(["./locales/*.ts", "!./locales/en.ts"]);
const otherPages = import.meta.glob<{ default: Table }>(["./locales/*/*.ts", "!./locales/*/en.ts"]);

export const english: Table = joinTables([en, ...Object.values(englishPages).map((m) => m.default)]);

/** The interface language that serves a tag ("fr-CA" → "fr"), or undefined. */
export function tableCode(tag: string | undefined): string | undefined {
  if (!tag) return undefined;
  const lower = tag.toLowerCase();
  const primary = lower.split("-")[0];
  return UI_LANGUAGES.find((l) => l.code === lower)?.code ?? UI_LANGUAGES.find((l) => l.code === primary)?.code;
}

/** A language's whole table (base and pages), or undefined when there is none. */
export async function loadTable(code: string): Promise<Table | undefined> {
  if (code === "en") return english;
  const base = otherBases[`./locales/${code}.ts`];
  if (!base) return undefined;
  const pages = Object.entries(otherPages)
    .filter(([path]) => codeOfPath(path) === code)
    .map(([, load]) => load);
  const modules = await Promise.all([base(), ...pages.map((load) => load())]);
  return joinTables(modules.map((m) => m.default));
}
