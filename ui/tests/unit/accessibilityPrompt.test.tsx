import { act, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import "../../src/shared/i18n";
import { AccessibilityPrompt } from "../../src/main/components/AccessibilityPrompt";
import { createRepeatFilter } from "../../src/main/lib/repeatFilter";
import { installBridge } from "./mockBridge";

vi.mock("../../src/main/components/toast", () => ({ showError: vi.fn(), showSuccess: vi.fn(), showInfo: vi.fn() }));
import { showError } from "../../src/main/components/toast";

describe("repeat filter", () => {
  it("drops the same text within the window, measured from the last handled event", () => {
    const pass = createRepeatFilter(1000);
    expect(pass("a", 0)).toBe(true);
    expect(pass("a", 300)).toBe(false);
    expect(pass("a", 999)).toBe(false);
    expect(pass("a", 1000)).toBe(true);
    expect(pass("b", 1001)).toBe(true); // another text always passes
    expect(pass("a", 1002)).toBe(true);
  });
});

describe("AccessibilityPrompt", () => {
  beforeEach(() => vi.mocked(showError).mockClear());

  async function mount() {
    const bridge = installBridge({ apply_permission: () => null });
    let clock = 10_000;
    render(<AccessibilityPrompt now={() => clock} />);
    await waitFor(() => expect(bridge.listenerCount("shortcut-registration-failed")).toBe(1));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const deliver = (payload: object, advance: number) => {
      clock += advance;
      act(() => bridge.emit("shortcut-registration-failed", payload));
    };
    const promptRecords = () => error.mock.calls.filter((c) => String(c[0]).includes(" shortcut_registration_failed ")).length;
    return { bridge, deliver, promptRecords };
  }

  it("handles two identical failures 300 ms apart once", async () => {
    const { deliver, promptRecords } = await mount();
    const payload = { error: "Accessibility permission not granted", profile_id: "dictate" };
    deliver(payload, 0);
    deliver(payload, 300);
    // one record of the prompt beside the wrapper's record for each delivery
    expect(promptRecords()).toBe(3);
    expect(showError).toHaveBeenCalledTimes(1);
    expect(await screen.findByRole("dialog")).toBeTruthy();
  });

  it("handles them twice when 1500 ms apart", async () => {
    const { deliver, promptRecords } = await mount();
    const payload = { error: "no PERMISSION", profile_id: "riff" };
    deliver(payload, 0);
    deliver(payload, 1500);
    expect(promptRecords()).toBe(4);
    expect(showError).toHaveBeenCalledTimes(2);
  });

  it("shows only the in-use toast for a conflict", async () => {
    const { deliver } = await mount();
    deliver({ error: "hotkey_conflict:riff", profile_id: "dictate" }, 0);
    expect(showError).toHaveBeenCalledWith("Hotkey already in use");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("names the key another program holds instead of the in-use toast", async () => {
    const { deliver } = await mount();
    deliver({ error: "hotkey_taken:Cmd+K", profile_id: "custom" }, 0);
    expect(showError).toHaveBeenCalledWith(expect.stringMatching(/\+K is held by another program, so murmex ignores it/));
    expect(showError).not.toHaveBeenCalledWith("Hotkey already in use");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("asks for accessibility from the prompt and stays open", async () => {
    const { bridge, deliver } = await mount();
    deliver({ error: "accessibility", profile_id: "dictate" }, 0);
    const open = await screen.findByRole("button", { name: "Open Settings" });
    act(() => open.click());
    await waitFor(() => expect(bridge.calls.some((c) => c.cmd === "apply_permission" && c.args.kind === "accessibility")).toBe(true));
    expect(screen.getByRole("dialog")).toBeTruthy();
  });
});
