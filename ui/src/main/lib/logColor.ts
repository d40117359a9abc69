export type LogLineLevel = "error" | "warn" | "info" | "debug";

const LEVELS: [string, LogLineLevel][] = [
  ["ERROR", "error"],
  ["WARN", "warn"],
  ["INFO", "info"],
  ["DEBUG", "debug"],
];

/** The level that colours a log line: the first of ERROR, WARN, INFO, DEBUG standing alone or opening the line. */
export function logLineLevel(line: string): LogLineLevel | null {
  for (const [word, level] of LEVELS) {
    if (line.startsWith(word) || line.includes(` ${word} `)) return level;
  }
  return null;
}

export function filterLogLines(text: string, filter: string): string[] {
  if (text === "") return [];
  const lines = text.split("\n");
  const needle = filter.toLowerCase();
  return needle === "" ? lines : lines.filter((l) => l.toLowerCase().includes(needle));
}
