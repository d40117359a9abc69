import { Profiler } from "react";
import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { PillApp } from "../../src/pill/PillApp";
import { installBridge } from "./mockBridge";

let hidden = false;
Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });

function setHidden(value: boolean) {
  hidden = value;
  act(() => {
    document.dispatchEvent(new Event("visibilitychange"));
  });
}

afterEach(() => {
  hidden = false;
});

let commits = 0;

async function mountPill(mode: string) {
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
  const bridge = installBridge({
    get_settings: () => ({ pill_indicator_mode: mode }),
    "plugin:window|set_shape": () => true,
    hide_pill_window: () => null,
    show_pill_window: () => null,
  });
  vi.spyOn(console, "info").mockImplementation(() => {});
  const view = render(
    <Profiler id="pill" onRender={() => commits++}>
      <PillApp />
    </Profiler>,
  );
  await act(async () => {});
  return { bridge, view };
}

// Each event arrives on its own, as the shell delivers them.
function dictation(bridge: ReturnType<typeof installBridge>, task: number, end: "idle" | "transcribing" = "idle") {
  const send = (event: string, payload: unknown) => act(() => bridge.emit(event, payload));
  send("recording-state-changed", { task_id: task, status: "recording" });
  for (let level = 0; level < 20; level++) send("audio-level", level * 5);
  send("transcription-partial", { task_id: task, text: "hello there", is_definite: false });
  send("recording-state-changed", { task_id: task, status: "transcribing" });
  if (end === "idle") send("recording-state-changed", { task_id: task, status: "idle" });
}

describe("the pill page while hidden", () => {
  it("draws nothing for any number of dictations, then the latest state when shown", async () => {
    const { bridge, view } = await mountPill("never");
    setHidden(true);
    let changes = 0;
    const watch = new MutationObserver((records) => (changes += records.length));
    watch.observe(view.container, { subtree: true, childList: true, attributes: true, characterData: true });
    for (let task = 1; task <= 50; task++) dictation(bridge, task);
    dictation(bridge, 51, "transcribing");
    await act(async () => {});
    expect(changes).toBe(0);
    expect(screen.getByTestId("pill").dataset.status).toBe("idle");
    for (const event of ["recording-state-changed", "audio-level", "transcription-partial", "pill-tooltip", "settings-changed"])
      expect(bridge.listenerCount(event)).toBe(1);

    setHidden(false);
    expect(screen.getByTestId("pill").dataset.status).toBe("transcribing");
  });

  it("shows the recording it was shown for, with its level and words", async () => {
    const { bridge } = await mountPill("when_recording");
    setHidden(true);
    act(() => {
      bridge.emit("recording-state-changed", { task_id: 7, status: "recording" });
      bridge.emit("audio-level", 60);
      bridge.emit("transcription-partial", { task_id: 7, text: "so far", is_definite: false });
    });
    setHidden(false);
    expect(screen.getByTestId("pill").dataset.status).toBe("recording");
    expect(screen.getByTestId("pill-bubble").textContent).toBe("so far");
    expect(document.querySelector(".pill__bars")?.getAttribute("data-level")).toBe("60");

    // Visible, it follows every change as before.
    act(() => bridge.emit("audio-level", 20));
    expect(document.querySelector(".pill__bars")?.getAttribute("data-level")).toBe("20");
  });
});

describe("the pill page while recording", () => {
  it("moves the bars with the level without rendering the page", async () => {
    const { bridge } = await mountPill("when_recording");
    act(() => bridge.emit("recording-state-changed", { task_id: 1, status: "recording" }));
    const before = commits;
    const bars = () => [...document.querySelectorAll<HTMLElement>(".pill__bar")].map((b) => b.style.height);
    const quiet = bars();
    for (let level = 1; level <= 40; level++) act(() => bridge.emit("audio-level", level * 2));
    expect(commits).toBe(before);
    expect(document.querySelector(".pill__bars")?.getAttribute("data-level")).toBe("80");
    expect(bars()).not.toEqual(quiet);
    expect(bars()[2]).toBe("100%"); // the tallest bar at this level

    // A render for another reason keeps the bars where the level put them.
    act(() => bridge.emit("transcription-partial", { task_id: 1, text: "words", is_definite: false }));
    expect(commits).toBeGreaterThan(before);
    expect(bars()[2]).toBe("100%");
  });
});

describe("the pill's failure notices", () => {
  it("words a failure it knows in the interface language and shows any other as sent", async () => {
    const { i18n, ensureLanguage } = await import("../../src/shared/i18n");
    await act(async () => {
      await i18n.changeLanguage("en");
    });
    const { bridge } = await mountPill("when_recording");
    const bubble = () => screen.getByTestId("pill-bubble").textContent;
    const tooltip = (payload: object) =>
      act(() => bridge.emit("pill-tooltip", { duration_ms: 4000, task_id: 3, ...payload }));
    act(() => bridge.emit("recording-state-changed", { task_id: 3, status: "recording" }));

    tooltip({ message: "No speech model is downloaded.", reason: "no_model" });
    expect(bubble()).toMatch(/^No speech model is downloaded\. Download one under Models/);
    await ensureLanguage("de");
    await act(async () => {
      await i18n.changeLanguage("de");
    });
    expect(bubble()).toMatch(/^Kein Sprachmodell heruntergeladen\. .*Modelle/);
    tooltip({ message: "Lost the connection.", reason: "cloud_dropped" });
    expect(bubble()).toMatch(/^Die Verbindung zum Cloud-Dienst ist abgebrochen/);
    tooltip({ message: "Could not connect to the cloud service in time.", reason: "cloud_connect_timeout" });
    expect(bubble()).toMatch(/^Der Cloud-Dienst war nicht rechtzeitig erreichbar\. .*Verlauf/);
    // A refused key or access: what happened and what to do, not the provider's English.
    tooltip({ message: "The cloud service did not accept the API key.", reason: "cloud_unauthorized" });
    expect(bubble()).toMatch(/^Der Cloud-Dienst hat den API-Schlüssel nicht angenommen\. Prüfe ihn unter Cloud/);
    tooltip({ message: "The API key has no access to this cloud service.", reason: "cloud_forbidden" });
    expect(bubble()).toMatch(/^Der API-Schlüssel hat keinen Zugriff .*Prüfe seine Rechte beim Anbieter/);

    // The provider's own words, and a reason this page does not know, as sent.
    tooltip({ message: "Eleven Labs API authentication failed (401 Unauthorized)." });
    expect(bubble()).toBe("Eleven Labs API authentication failed (401 Unauthorized).");
    tooltip({ message: "Something new.", reason: "from_a_newer_backend" });
    expect(bubble()).toBe("Something new.");
    await act(async () => {
      await i18n.changeLanguage("en");
    });
  });
});
