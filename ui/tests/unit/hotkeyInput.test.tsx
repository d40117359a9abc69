import { act, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import "../../src/shared/i18n";
import { HotkeyInput } from "../../src/main/components/HotkeyInput";
import { installBridge } from "./mockBridge";

vi.mock("../../src/main/components/toast", () => ({ showError: vi.fn(), showSuccess: vi.fn(), showInfo: vi.fn() }));

describe("HotkeyInput", () => {
  it("says under the field that another program holds its key, found at start-up or later", async () => {
    const notices = [{ kind: "hotkey_taken", path: "custom", detail: "Cmd+K" }];
    const bridge = installBridge({ get_startup_notices: () => notices });
    render(
      <>
        <HotkeyInput profileKey="custom" value="Cmd+K" />
        <HotkeyInput profileKey="dictate" value="Cmd+Slash" />
      </>,
    );
    expect((await screen.findByTestId("hotkey-error-custom")).textContent).toMatch(/\+K is held by another program/);
    expect(screen.queryByTestId("hotkey-error-dictate")).toBeNull();

    await waitFor(() => expect(bridge.listenerCount("shortcut-registration-failed")).toBe(2));
    act(() => bridge.emit("shortcut-registration-failed", { error: "hotkey_taken:Cmd+Slash", profile_id: "dictate" }));
    expect(screen.getByTestId("hotkey-error-dictate").textContent).toMatch(/\+\/ is held by another program/);
  });
});
