import { afterEach, describe, expect, it, vi } from "vitest";
import { applyStoredTheme, applyThemeMode, readStoredTheme } from "../../src/shared/theme";

function prefersDark(dark: boolean) {
  window.matchMedia = vi.fn().mockReturnValue({ matches: dark, addEventListener: () => {}, removeEventListener: () => {} }) as never;
}

describe("theme functions", () => {
  afterEach(() => {
    localStorage.clear();
    document.documentElement.classList.remove("dark");
  });

  it('"system" on a dark machine sets the dark class and stores "dark", never "system"', () => {
    prefersDark(true);
    applyThemeMode("system");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(localStorage.getItem("murmex-theme")).toBe("dark");
  });

  it("an explicit mode wins over the system", () => {
    prefersDark(true);
    applyThemeMode("light");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    expect(localStorage.getItem("murmex-theme")).toBe("light");
  });

  it("the stored theme wins over the system at start; unknown values are ignored", () => {
    prefersDark(false);
    localStorage.setItem("murmex-theme", "dark");
    applyStoredTheme();
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    localStorage.setItem("murmex-theme", "system");
    expect(readStoredTheme()).toBeUndefined();
  });

  it("still applies the theme when storage fails", () => {
    prefersDark(true);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readStoredTheme()).toBeUndefined();
    expect(() => applyStoredTheme()).not.toThrow();
    expect(document.documentElement.classList.contains("dark")).toBe(true);
  });
});
