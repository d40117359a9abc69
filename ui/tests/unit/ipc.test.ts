import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { callCommand, describeArgs } from "../../src/shared/ipc";
import { settingsCommands, systemCommands } from "../../src/shared/commands";
import { UiLogger } from "../../src/shared/logger";
import { events } from "../../src/shared/events";
import { installBridge } from "./mockBridge";

const records = (spy: { mock: { calls: unknown[][] } }) => spy.mock.calls.map((c) => String(c[0]));

describe("callCommand", () => {
  beforeEach(() => UiLogger.setLevel("info"));
  afterEach(() => UiLogger.setLevel("info"));

  it("sends the wrapper's argument keys and returns the answer", async () => {
    const { calls } = installBridge({ get_log_content: () => "a\nb" });
    await expect(systemCommands.getLogContent(500)).resolves.toBe("a\nb");
    expect(calls).toEqual([{ cmd: "get_log_content", args: { lines: 500 } }]);
  });

  it("logs one ipc_error with command, elapsed time and error, and passes the same rejection on", async () => {
    installBridge({ get_log_content: () => Promise.reject("log directory missing") });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(systemCommands.getLogContent(500)).rejects.toBe("log directory missing");
    expect(error).toHaveBeenCalledTimes(1);
    const line = records(error)[0];
    expect(line).toMatch(/^\[\d{4}-\d\d-\d\dT[\d:.]+Z\] \[ERROR\] ipc_error \{/);
    const fields = JSON.parse(line.slice(line.indexOf("{")));
    expect(fields).toMatchObject({ command: "get_log_content", error: "log directory missing" });
    expect(Number.isInteger(fields.duration_ms)).toBe(true);
  });

  it("rejects when no bridge is installed", async () => {
    delete window.__MURMEX__;
    vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(callCommand("get_platform")).rejects.toBe("IPC bridge unavailable");
  });

  it("never logs API keys or dictated text in its request record", async () => {
    installBridge({ update_settings: () => null, insert_text: () => null });
    UiLogger.setLevel("debug");
    const debug = vi.spyOn(console, "log").mockImplementation(() => {});
    const secret = "sk-live-SECRET-123";
    await settingsCommands.updateSettings("cloud_polish_configs", {
      anthropic: { enabled: true, provider_type: "anthropic", api_key: secret, base_url: "", model: "claude", enable_thinking: false, verified: false },
    });
    await callCommand("insert_text", { text: "my private sentence" });
    const logged = records(debug).join("\n");
    expect(logged).toContain("ipc_request");
    expect(logged).not.toContain(secret);
    expect(logged).not.toContain("my private sentence");
    expect(logged).toContain('"api_key":"<masked>"');
    expect(logged).toContain('"text":"<19 chars>"');
  });

  it("describes arguments by their keys with strings as lengths", () => {
    expect(describeArgs({ key: "theme_mode", value: "dark", n: 3, on: true, none: null })).toEqual({
      key: "<10 chars>",
      value: "<4 chars>",
      n: 3,
      on: true,
      none: null,
    });
    expect(describeArgs({ profile: { hotkey: "Cmd+K", apiKey: "x" } })).toEqual({ profile: { hotkey: "<5 chars>", apiKey: "<masked>" } });
  });
});

describe("event wrappers", () => {
  it("log each delivery before the handler and hand model events the model name", async () => {
    const bridge = installBridge();
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const seen: string[] = [];
    const unlisten = await events.onModelDownloadComplete((model) => seen.push(model));
    bridge.emit("model-download-complete", { model: "whisper-base" });
    expect(seen).toEqual(["whisper-base"]);
    expect(records(info)[0]).toContain('event_received-model_download_complete {"model":"whisper-base"}');
    unlisten();
    bridge.emit("model-download-complete", { model: "x" });
    expect(seen).toHaveLength(1);
  });

  it("log text lengths, never the dictated text", async () => {
    const bridge = installBridge();
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    await events.onTranscriptionComplete(() => {});
    bridge.emit("transcription-complete", { text: "secret words", task_id: 4 });
    expect(records(info)[0]).toContain('{"task_id":4,"text_len":12}');
    expect(records(info)[0]).not.toContain("secret");
  });
});
