import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import "../../src/shared/i18n";
import { tables } from "../../src/shared/i18n/tables";
import { StartupNotices } from "../../src/main/components/StartupNotices";
import { installBridge } from "./mockBridge";

const notices = [
  {
    kind: "history_set_aside",
    path: "/home/u/.local/share/murmex/transcription_history.db.bad-20261217T101500Z",
    detail: "failed to set pragmas: file is not a database",
  },
  {
    kind: "settings_partly_reset",
    path: "/home/u/.local/share/murmex/settings.json.bad-20261217T101500Z",
    detail: "theme_mode, polish_custom_templates[1]",
  },
  { kind: "settings_set_aside", path: "", detail: "not a regular file" },
  { kind: "folder_unusable", path: "/home/u/.cache/murmex", detail: "Not a directory" },
  {
    kind: "folder_unusable",
    path: "/home/u/.local/share/murmex",
    detail: "Not a directory",
    stand_in: "/run/user/1000/murmex-data-4242-a1B2c3",
  },
  { kind: "from_a_later_version", path: "/x", detail: "" },
];

describe("StartupNotices", () => {
  afterEach(() => vi.restoreAllMocks());

  it("says what start-up did and where each old file went, until dismissed", async () => {
    installBridge({ get_startup_notices: () => notices });
    render(<StartupNotices />);
    const shown = await screen.findAllByTestId("startup-notice");
    expect(shown.map((n) => n.querySelector("p")?.textContent)).toEqual([
      "Your dictation history could not be read, so murmex started a new, empty history. " +
        `The old file was kept as ${notices[0].path}.`,
      "Some of your settings could not be read and were reset to their defaults " +
        `(theme_mode, polish_custom_templates[1]); everything else was kept. The old file was kept as ${notices[1].path}.`,
      "Your settings could not be read, so murmex started with its default settings. " +
        "The old file could not be moved aside and was left in place.",
      "murmex cannot use the folder /home/u/.cache/murmex (Not a directory). What it would keep there is not saved.",
      "murmex cannot use the folder /home/u/.local/share/murmex (Not a directory). It uses " +
        "/run/user/1000/murmex-data-4242-a1B2c3 in its place until it quits; nothing kept there is saved.",
    ]);
    expect(screen.getByRole("alert")).toBeTruthy();
    fireEvent.click(screen.getAllByRole("button", { name: "Dismiss" })[0]);
    await waitFor(() => expect(screen.getAllByTestId("startup-notice")).toHaveLength(4));
    expect(screen.queryByText(/dictation history/)).toBeNull();
  });

  it("tells of a hotkey another program holds, also when it is found after the page asked", async () => {
    let list: object[] = [];
    const bridge = installBridge({ get_startup_notices: () => list });
    render(<StartupNotices />);
    await waitFor(() => expect(bridge.listenerCount("shortcut-registration-failed")).toBe(1));
    expect(screen.queryByTestId("startup-notice")).toBeNull();
    list = [{ kind: "hotkey_taken", path: "custom", detail: "Cmd+K" }];
    act(() => bridge.emit("shortcut-registration-failed", { error: "hotkey_taken:Cmd+K", profile_id: "custom" }));
    const shown = await screen.findByTestId("startup-notice");
    expect(shown.textContent).toMatch(/The shortcut \S+\+K \(Custom\) is held by another program.*under Settings → Recording\./);
    // Dismissed, it stays away when the list is asked for again.
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    act(() => bridge.emit("shortcut-registration-failed", { error: "hotkey_taken:Cmd+K", profile_id: "custom" }));
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.queryByTestId("startup-notice")).toBeNull();
  });

  it("drops the notice of a hotkey once its profile has another one", async () => {
    let list: object[] = [{ kind: "hotkey_taken", path: "dictate", detail: "CmdLeft+K" }];
    const bridge = installBridge({ get_startup_notices: () => list });
    render(<StartupNotices />);
    await screen.findByTestId("startup-notice");
    await waitFor(() => expect(bridge.listenerCount("settings-changed")).toBe(1));
    list = [];
    act(() => bridge.emit("settings-changed", { shortcut_profiles: { dictate: { hotkey: "CtrlLeft+OptLeft+J" } } }));
    await waitFor(() => expect(screen.queryByTestId("startup-notice")).toBeNull());
  });

  it("shows nothing when start-up had nothing to tell or the call fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = installBridge({ get_startup_notices: () => [] });
    const { container, unmount } = render(<StartupNotices />);
    await waitFor(() => expect(bridge.calls.map((c) => c.cmd)).toContain("get_startup_notices"));
    expect(container.textContent).toBe("");
    unmount();
    installBridge({});
    const failed = render(<StartupNotices />);
    await new Promise((r) => setTimeout(r, 20));
    expect(failed.container.textContent).toBe("");
  });

  it("has every text in every interface language", () => {
    const keys = Object.keys(tables.en).filter((k) => k.startsWith("startupNotice."));
    expect(keys.length).toBe(10);
    for (const [code, table] of Object.entries(tables)) {
      for (const key of keys) expect(table[key], `${code} ${key}`).toBeTruthy();
      for (const key of keys.filter((k) => tables.en[k].includes("{{path}}")))
        expect(table[key], `${code} ${key}`).toContain("{{path}}");
    }
  });
});
