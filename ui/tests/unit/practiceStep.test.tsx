import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import "../../src/shared/i18n";
import { PracticeStep } from "../../src/main/onboarding/PracticeStep";
import { installBridge } from "./mockBridge";

const settings = { shortcut_profiles: { dictate: { hotkey: "CtrlRight+Dot", trigger_mode: "toggle" } } };
vi.mock("../../src/main/settings/SettingsProvider", () => ({ useSettingsContext: () => ({ settings }) }));

describe("practice step", () => {
  async function mount(startRecording: () => unknown = () => "ok") {
    const bridge = installBridge({ start_recording: startRecording, stop_recording: () => null });
    render(<PracticeStep />);
    await waitFor(() => expect(bridge.listenerCount("transcription-complete")).toBe(1));
    const area = screen.getByTestId("practice-area");
    const count = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).length;
    const pressHotkey = () => {
      fireEvent.keyDown(area, { code: "ControlRight", ctrlKey: true });
      fireEvent.keyDown(area, { code: "Period", ctrlKey: true });
    };
    return { bridge, area, count, pressHotkey };
  }

  it("starts on the hotkey's physical keys and stops at the release", async () => {
    const { area, count, pressHotkey } = await mount();
    fireEvent.keyDown(area, { code: "ControlLeft", ctrlKey: true });
    fireEvent.keyDown(area, { code: "Period", ctrlKey: true });
    fireEvent.keyUp(area, { code: "Period", ctrlKey: true });
    fireEvent.keyUp(area, { code: "ControlLeft" });
    expect(count("start_recording")).toBe(0); // the other Ctrl key

    pressHotkey();
    await waitFor(() => expect(count("start_recording")).toBe(1));
    fireEvent.keyUp(area, { code: "Period", ctrlKey: true });
    await waitFor(() => expect(count("stop_recording")).toBe(1));
  });

  it("stops a start still on its way once it has started", async () => {
    let finish!: (v: string) => void;
    const { area, count, pressHotkey } = await mount(() => new Promise<string>((r) => (finish = r)));
    pressHotkey();
    fireEvent.keyUp(area, { code: "Period", ctrlKey: true });
    expect(count("stop_recording")).toBe(0);
    await act(async () => finish("ok"));
    await waitFor(() => expect(count("stop_recording")).toBe(1));
  });

  it("does not stop after a start that failed", async () => {
    const { area, count, pressHotkey } = await mount(() => Promise.reject("Already recording"));
    pressHotkey();
    await waitFor(() => expect(count("start_recording")).toBe(1));
    await act(async () => {});
    fireEvent.keyUp(area, { code: "Period", ctrlKey: true });
    await act(async () => {});
    expect(count("stop_recording")).toBe(0);
  });

  it("shows a recording the global shortcut started and leaves its end to it", async () => {
    const { bridge, area, count } = await mount();
    fireEvent.keyDown(area, { code: "ControlRight", ctrlKey: true });
    // the grab keeps the Dot key from the page; the backend reports the recording
    act(() => bridge.emit("recording-state-changed", { status: "recording", task_id: 7 }));
    fireEvent.keyUp(area, { code: "ControlRight" });
    await act(async () => {});
    expect(count("start_recording")).toBe(0);
    expect(count("stop_recording")).toBe(0);
    act(() => bridge.emit("recording-state-changed", { status: "transcribing", task_id: 7 }));
    expect(screen.getByTestId("practice-instruction").textContent).toBe("Transcribing...");
    act(() => bridge.emit("transcription-complete", { text: "hello there", task_id: 7 }));
    expect(screen.getByTestId("practice-result").textContent).toBe("hello there");
    // the next recording clears the last result
    act(() => bridge.emit("recording-state-changed", { status: "recording", task_id: 8 }));
    expect(screen.getByTestId("practice-result").textContent).not.toContain("hello there");
  });
});
