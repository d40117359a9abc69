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

export type Table = Record<string, string>;

const base: Record<string, Table> = { en, zh, ja, ko, fr, de, es, pt, ru, it };

// Each page may keep its texts in locales/<page>/<lang>.ts; they join the base tables.
const pageTables = import.meta.glob<{ default: Table }>("./locales/*/*.ts", { eager: true });

function mergeTables(): Record<string, Table> {
  const merged: Record<string, Table> = {};
  for (const [code, table] of Object.entries(base)) merged[code] = { ...table };
  for (const [path, mod] of Object.entries(pageTables)) {
    const code = path.replace(/^.*\/([a-z]+)\.ts$/, "$1");
    if (!(code in merged)) continue;
    Object.assign(merged[code], mod.default);
  }
  return merged;
}

/** Every interface language's texts: the base table plus every page's own table. */
export const tables: Record<string, Table> = mergeTables();
