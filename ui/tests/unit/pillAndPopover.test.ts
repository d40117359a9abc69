import { describe, expect, it } from "vitest";
import { normalizePillColor, normalizePillOpacity, pillSizeKey } from "../../src/main/lib/pillValues";
import { placePopover } from "../../src/main/settings/ColorPopover";
import { createTaskFilter } from "../../src/pill/taskFilter";

describe("pill value normalisation", () => {
  it.each([
    ["#ABCDEF", "#abcdef"],
    ["#26324a", "#26324a"],
    ["#abc", "#1d1d1d"],
    ["abcdef", "#1d1d1d"],
    ["red", "#1d1d1d"],
    ["#abcdeg", "#1d1d1d"],
    ["", "#1d1d1d"],
    [undefined, "#1d1d1d"],
  ])("colour %s → %s", (value, expected) => {
    expect(normalizePillColor(value)).toBe(expected);
  });

  it.each([
    [0.1, 0.2],
    [0.856, 0.856],
    [1.7, 1],
    [Number.NaN, 1],
    [Number.POSITIVE_INFINITY, 1],
    ["0.5", 1],
    [undefined, 1],
  ])("opacity %s → %s", (value, expected) => {
    expect(normalizePillOpacity(value)).toBe(expected);
  });

  it("shows the percentage of the normalised opacity", () => {
    expect(Math.round(normalizePillOpacity(0.856) * 100)).toBe(86);
    expect(Math.round(normalizePillOpacity(0.1) * 100)).toBe(20);
  });

  it("names sizes outside 1..5 as Default", () => {
    expect(pillSizeKey(5)).toBe("general.display.pillSize.xlarge");
    expect(pillSizeKey(9)).toBe("general.display.pillSize.default");
    expect(pillSizeKey(undefined)).toBe("general.display.pillSize.default");
  });
});

describe("colour popover placement", () => {
  const viewport = { width: 1000, height: 800 };
  const size = { width: 230, height: 240 };
  const anchor = (left: number, top: number) => ({ left, top, right: left + 24, bottom: top + 24, width: 24, height: 24, x: left, y: top, toJSON: () => ({}) }) as DOMRect;

  it("opens below, start-aligned, 8 px away", () => {
    expect(placePopover(anchor(100, 100), size, viewport)).toEqual({ top: 132, left: 100 });
  });
  it("flips above when there is no room below", () => {
    expect(placePopover(anchor(100, 700), size, viewport)).toEqual({ top: 700 - 8 - 240, left: 100 });
  });
  it("shifts to keep 8 px from the window's edges", () => {
    expect(placePopover(anchor(900, 100), size, viewport).left).toBe(1000 - 8 - 230);
  });
});

describe("pill task filter", () => {
  it("drops events of older tasks and keeps those without a task", () => {
    const pass = createTaskFilter();
    expect([pass(3), pass(3), pass(2), pass(null), pass(4), pass(3)]).toEqual([true, true, false, true, true, false]);
  });
});
