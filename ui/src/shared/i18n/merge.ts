export type Table = Record<string, string>;

/** The language code a table module at this path belongs to ("./locales/cloud/fr.ts" → "fr"). */
export function codeOfPath(path: string): string {
  return path.replace(/^.*\/([a-z]+)\.ts$/, "$1");
}

/** One language's base table with every page's own table joined in, later ones winning. */
export function joinTables(parts: Table[]): Table {
  return Object.assign({}, ...parts);
}
