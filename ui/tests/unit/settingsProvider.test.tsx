import { act, render, renderHook, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { SettingsProvider, useSettingsContext, type SettingsContextValue } from "../../src/main/settings/SettingsProvider";
import { installBridge } from "./mockBridge";

function Probe({ onValue }: { onValue: (v: SettingsContextValue) => void }) {
  const value = useSettingsContext();
  onValue(value);
  return <span data-testid="theme">{value.loading ? "loading" : (value.settings?.theme_mode ?? "none")}</span>;
}

describe("SettingsProvider", () => {
  it("loads the record, replaces it on settings-changed, and sends changes without touching it", async () => {
    const bridge = installBridge({
      get_settings: () => ({ theme_mode: "dark", polish_model: "" }),
      update_settings: () => null,
    });
    let latest!: SettingsContextValue;
    render(
      <SettingsProvider>
        <Probe onValue={(v) => (latest = v)} />
      </SettingsProvider>,
    );
    expect(screen.getByTestId("theme").textContent).toBe("loading");
    await waitFor(() => expect(screen.getByTestId("theme").textContent).toBe("dark"));
    expect(latest.polishAvailable).toBe(false);

    await act(() => latest.updateSetting("theme_mode", "light"));
    expect(bridge.calls.at(-1)).toEqual({ cmd: "update_settings", args: { key: "theme_mode", value: "light" } });
    expect(screen.getByTestId("theme").textContent).toBe("dark"); // shown only once the backend sends it back

    act(() => bridge.emit("settings-changed", { theme_mode: "light", cloud_polish_enabled: true }));
    expect(screen.getByTestId("theme").textContent).toBe("light");
    expect(latest.polishAvailable).toBe(true);
  });

  it("passes the backend's error text on and keeps the record", async () => {
    installBridge({ get_settings: () => ({ theme_mode: "dark" }), update_settings: () => Promise.reject("Unknown setting key: Model") });
    vi.spyOn(console, "error").mockImplementation(() => {});
    let latest!: SettingsContextValue;
    render(
      <SettingsProvider>
        <Probe onValue={(v) => (latest = v)} />
      </SettingsProvider>,
    );
    await waitFor(() => expect(latest.settings).not.toBeNull());
    await expect(latest.updateSetting("Model", "x")).rejects.toBe("Unknown setting key: Model");
    expect(latest.settings).toEqual({ theme_mode: "dark" });
  });

  it("ends loading without a record when the first load fails, and a later event fills it", async () => {
    const bridge = installBridge({ get_settings: () => Promise.reject("AppState not available") });
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(
      <SettingsProvider>
        <Probe onValue={() => {}} />
      </SettingsProvider>,
    );
    await waitFor(() => expect(screen.getByTestId("theme").textContent).toBe("none"));
    await waitFor(() => expect(bridge.listenerCount("settings-changed")).toBe(1));
    act(() => bridge.emit("settings-changed", { theme_mode: "system" }));
    expect(screen.getByTestId("theme").textContent).toBe("system");
  });

  it("removes its listener on unmount", async () => {
    const bridge = installBridge({ get_settings: () => ({}) });
    const { unmount } = render(
      <SettingsProvider>
        <span />
      </SettingsProvider>,
    );
    await waitFor(() => expect(bridge.listenerCount("settings-changed")).toBe(1));
    unmount();
    expect(bridge.listenerCount("settings-changed")).toBe(0);
  });

  it("refuses to be used outside its provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useSettingsContext())).toThrow("useSettingsContext must be used within a SettingsProvider");
  });
});
