// Semantic-ish version rules of the update check.

const GROUPS = "[0-9a-z-]+(?:\\.[0-9a-z-]+)*";
const PART = "(\\d+|[x*])";
const VERSION_RE = new RegExp(
  `^[v^~<>=]*(\\d+)(?:\\.${PART}(?:\\.${PART}(?:\\.${PART})?(?:-(${GROUPS}))?(?:\\+(${GROUPS}))?)?)?$`,
  "i",
);

interface ParsedVersion {
  parts: string[];
  prerelease?: string;
}

export function isValidVersion(version: string): boolean {
  return /^[v\d]/i.test(version) && VERSION_RE.test(version);
}

function parse(version: string): ParsedVersion | undefined {
  const m = VERSION_RE.exec(version);
  if (!m) return undefined;
  return { parts: [m[1], m[2], m[3], m[4]].map((p) => p ?? "0"), prerelease: m[5] };
}

const isWildcard = (p: string) => p === "x" || p === "X" || p === "*";

function compareIdentifiers(a: string, b: string): number {
  if (isWildcard(a) || isWildcard(b)) return 0;
  const na = /^\d+/.exec(a);
  const nb = /^\d+/.exec(b);
  if (na && nb) {
    const diff = Number(na[0]) - Number(nb[0]);
    return diff === 0 ? 0 : diff < 0 ? -1 : 1;
  }
  return a === b ? 0 : a < b ? -1 : 1;
}

function compareLists(a: string[], b: string[], positions: number): number {
  for (let i = 0; i < positions; i++) {
    const r = compareIdentifiers(a[i] ?? "0", b[i] ?? "0");
    if (r !== 0) return r;
  }
  return 0;
}

/** Negative, zero or positive as a is lower than, equal to or higher than b. */
export function compareVersionStrings(a: string, b: string): number {
  const pa = parse(a);
  const pb = parse(b);
  if (!pa || !pb) return 0;
  const numeric = compareLists(pa.parts, pb.parts, 4);
  if (numeric !== 0) return numeric;
  if (pa.prerelease !== undefined && pb.prerelease !== undefined) {
    const ga = pa.prerelease.split(".");
    const gb = pb.prerelease.split(".");
    return compareLists(ga, gb, Math.max(ga.length, gb.length));
  }
  if (pa.prerelease !== undefined) return -1;
  if (pb.prerelease !== undefined) return 1;
  return 0;
}

export function isNewerVersion(latest: string, current: string): boolean {
  if (!isValidVersion(latest) || !isValidVersion(current)) return false;
  return compareVersionStrings(latest, current) > 0;
}
