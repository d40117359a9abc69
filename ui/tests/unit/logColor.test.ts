import { describe, expect, it } from "vitest";
import { filterLogLines, logLineLevel } from "../../src/main/lib/logColor";

describe("logLineLevel", () => {
  it.each([
    ["[PROD] 2026-01-01T10:00:00Z ERROR murmex_lib: boom", "error"],
    ["ERROR at the start", "error"],
    ["[PROD] t  WARN murmex_lib: slow", "warn"],
    ["[PROD] t  INFO murmex_lib: ok", "info"],
    ["[PROD] t DEBUG murmex_lib: tick", "debug"],
    ["t INFO x: retry after ERROR ", "error"], // ERROR is looked for first
    ["MYERROR glued to letters", null],
    ["an ERROR: with a colon", null],
    ["plain line", null],
  ])("%s → %s", (line, level) => {
    expect(logLineLevel(line)).toBe(level);
  });
});

describe("filterLogLines", () => {
  const text = "a INFO one\nb WARN two\nc info three";
  it("keeps lines containing the filter, ignoring case", () => {
    expect(filterLogLines(text, "INFO")).toEqual(["a INFO one", "c info three"]);
    expect(filterLogLines(text, "")).toHaveLength(3);
    expect(filterLogLines("", "")).toEqual([]);
  });
});
