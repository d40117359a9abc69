import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import i18n, { ensureLanguage } from "../../src/shared/i18n";
import { LanguageStep } from "../../src/main/onboarding/LanguageStep";

const settings = { stt_engine_language: "zh-CN" };
vi.mock("../../src/main/settings/SettingsProvider", () => ({
  useSettingsContext: () => ({ settings, updateSetting: () => Promise.resolve() }),
}));

afterEach(async () => {
  await act(async () => {
    await i18n.changeLanguage("en");
  });
});

describe("the onboarding's language step", () => {
  it("names the dictation languages in the interface language", async () => {
    await ensureLanguage("de");
    await act(async () => {
      await i18n.changeLanguage("de");
    });
    render(<LanguageStep />);
    expect(screen.getByTestId("language-combo").textContent).toContain("Chinesisch (vereinfacht)");
    fireEvent.click(screen.getByTestId("language-combo"));
    const options = screen.getAllByRole("option").map((o) => o.querySelector("span")?.textContent);
    expect(options).toContain("Deutsch");
    expect(options).toContain("Automatisch");
    expect(options).not.toContain("German");
    expect(options).not.toContain("Chinese (Simplified)");
    // The search finds what the list shows.
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "nieder" } });
    expect(screen.getAllByRole("option").map((o) => o.querySelector("span")?.textContent)).toEqual(["Niederländisch"]);
  });
});
