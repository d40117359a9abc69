import en from "./locales/en";
import zh from "./locales/zh";
import ja from "./locales/ja";
import ko from "./locales/ko";
import fr from "./locales/fr";
import de from "./locales/de";
import es from "./locales/es";
import pt from "./locales/pt";
import ru from "./locales/ru";
import it from "./locales/it";
import { codeOfPath, joinTables, type Table } from "./merge";

export type { Table };

const base: Record<string, Table> = { en, zh, ja, ko, fr, de, es, pt, ru, it };

// Each page may keep its texts in locales/<page>/<lang>.ts; they join the base tables.
const pageTables = import.meta.glob<{ default: Table }>("./locales/*/*.ts", { eager: true });

function mergeTables(): Record<string, Table> {
  const merged: Record<string, Table> = {};
  for (const [code, table] of Object.entries(base)) {
    const pages = Object.entries(pageTables)
      .filter(([path]) => codeOfPath(path) === code)
      .map(([, mod]) => mod.default);
    merged[code] = joinTables([table, ...pages]);
  }
  return merged;
}

/**
 * Every interface language's texts at once: the base table plus every page's
 * own table. For checks over all languages; the pages load only their own
 * language through ./load.
 */
export const tables: Record<string, Table> = mergeTables();
