import { describe, expect, it } from "vitest";
import {
  canGoNext,
  chooseOnboardingModel,
  detectRecognitionLanguage,
  engineForModel,
  formatBytes,
  isModelReady,
  MODEL_STEP_INDEX,
} from "../../src/main/lib/onboardingRules";
import { comboFromKey, comboMatchesHotkey, formatHotkey, hotkeyKeyCaps, keyPlatform } from "../../src/main/lib/hotkey";
import type { ModelInfo } from "../../src/shared/types";

const model = (name: string): ModelInfo => ({
  name,
  engine: "x",
  display_name: name,
  size_mb: 1,
  downloaded: false,
  speed_score: 1,
  accuracy_score: 1,
  languages: [],
  filename: "",
});

describe("recognition language detection", () => {
  it.each([
    ["zh-Hant-HK", "zh-TW"],
    ["zh-TW", "zh-TW"],
    ["zh-MO", "zh-TW"],
    ["zh-CN", "zh-CN"],
    ["zh", "zh-CN"],
    ["fr-CA", "fr-FR"],
    ["en-GB", "en-US"],
    ["pt-PT", "pt-BR"],
    ["yue", "yue-CN"],
    ["ja", "ja-JP"],
    ["sv-SE", "auto"],
    ["", "auto"],
    [undefined, "auto"],
  ])("%s → %s", (tag, code) => {
    expect(detectRecognitionLanguage(tag)).toBe(code);
  });
});

describe("onboarding model choice", () => {
  it.each([
    [[model("ane-parakeet"), model("whisper-base")], "de-DE", "ane-parakeet"],
    [[model("whisper-base")], "ja-JP", "sense-voice-small"],
    [[model("whisper-base")], "yue-CN", "sense-voice-small"],
    [[model("whisper-base")], "de-DE", "whisper-base"],
    [null, "en-US", "sense-voice-small"], // a failed model list counts as no on-device model
  ] as [ModelInfo[] | null, string, string][])("%#: language %s picks %s", (models, language, expected) => {
    expect(chooseOnboardingModel(models, language, "de-DE")).toBe(expected);
  });

  // "auto" is the desktop's language, as the start-up download reads it: one model on a first start.
  it.each([
    ["auto", "de-DE", "whisper-base"],
    ["auto", "ja-JP", "sense-voice-small"],
    ["auto", "en-GB", "sense-voice-small"],
    ["auto", "sv-SE", "whisper-base"],
    ["", undefined, "sense-voice-small"],
    ["fr-FR", "en-US", "whisper-base"],
  ] as [string, string | undefined, string][])("language %s on a %s desktop picks %s", (language, desktop, expected) => {
    expect(chooseOnboardingModel([model("whisper-base")], language, desktop)).toBe(expected);
  });

  it.each([
    ["ane-parakeet", "ane"],
    ["sense-voice-small", "sensevoice"],
    ["whisper-small", "whisper"],
    ["qwen3-asr-0.6b-int8", "whisper"],
  ])("%s is stored with engine %s", (name, engine) => {
    expect(engineForModel(name)).toBe(engine);
  });

  it("lets the model step go on only with a chosen, ready model", () => {
    expect(canGoNext(MODEL_STEP_INDEX, null, true)).toBe(false);
    expect(canGoNext(MODEL_STEP_INDEX, "whisper-base", false)).toBe(false);
    expect(canGoNext(MODEL_STEP_INDEX, "whisper-base", true)).toBe(true);
    expect(canGoNext(0, null, false)).toBe(true);
  });

  it("counts a model ready when marked, recommended as downloaded, or at 100 %", () => {
    expect(isModelReady(undefined, false)).toBe(false);
    expect(isModelReady({ percent: 55, downloaded: 1, total: 2, done: false }, false)).toBe(false);
    expect(isModelReady({ percent: 100, downloaded: 2, total: 2, done: false }, false)).toBe(true);
    expect(isModelReady({ percent: 0, downloaded: 0, total: 0, done: true }, false)).toBe(true);
    expect(isModelReady(undefined, true)).toBe(true);
  });
});

describe("byte sizes", () => {
  it.each([
    [0, "0 MB"],
    [-5, "0 MB"],
    [900 * 1024, "1 MB"],
    [157_286_400, "150 MB"],
    [1024 ** 3, "1 GB"],
    [1.25 * 1024 ** 3, "1.3 GB"],
    [2.04 * 1024 ** 3, "2 GB"],
  ])("%d → %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("practice hotkey matching", () => {
  const key = (code: string, mods: Partial<Record<"metaKey" | "ctrlKey" | "shiftKey" | "altKey", boolean>> = {}) => ({
    code,
    metaKey: false,
    ctrlKey: false,
    shiftKey: false,
    altKey: false,
    ...mods,
  });

  it("forms combinations and ignores bare modifiers", () => {
    expect(comboFromKey(key("ShiftLeft", { shiftKey: true }))).toBeNull();
    expect(comboFromKey(key("Space", { shiftKey: true }))).toEqual(["shift", "space"]);
    expect(comboFromKey(key("KeyK", { metaKey: true, ctrlKey: true }))).toEqual(["cmd", "ctrl", "k"]);
    expect(comboFromKey(key("Digit5"))).toEqual(["5"]);
    expect(comboFromKey(key("Slash", { metaKey: true }))).toEqual(["cmd", "slash"]);
  });

  it.each([
    [["shift", "space"], "shift+space", true],
    [["cmd", "slash"], "Cmd+Slash", true],
    [["cmd", "shift", "slash"], "Cmd+Slash", false], // an extra key is no match
    [["slash"], "Cmd+Slash", false],
    [["opt", "slash"], "Opt+Slash", true],
    [["opt", "slash"], "Alt+Slash", true],
  ])("%j against %s → %s", (combo, hotkey, expected) => {
    expect(comboMatchesHotkey(combo, hotkey)).toBe(expected);
  });

  it("shows hotkeys in their display form", () => {
    expect(formatHotkey("shift+space", " + ")).toBe("⇧ + Space");
    expect(formatHotkey("Cmd+Slash")).toBe("Super+/");
  });

  it.each([
    ["CtrlLeft+OptLeft+D", "linux", ["LCtrl", "LAlt", "D"]],
    ["CmdRight+Backquote", "linux", ["RSuper", "`"]],
    ["Cmd+AltLeft+Space", "macos", ["⌘", "L⌥", "Space"]],
    ["Cmd+Opt+Escape", "windows", ["Win", "Alt", "Esc"]],
    ["cmd+ShiftRight+Tab", "unknown", ["Cmd", "R⇧", "⇥"]],
    ["Fn+UpArrow+Return+f5", "linux", ["Fn", "Uparrow", "Return", "F5"]],
  ] as const)("key caps of %s on %s", (hotkey, platform, caps) => {
    expect(hotkeyKeyCaps(hotkey, platform)).toEqual(caps);
  });

  it.each([
    ["MacIntel", "Mozilla/5.0 (Macintosh)", "macos"],
    ["Win32", "Mozilla/5.0 (Windows NT 10.0)", "windows"],
    ["Linux x86_64", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "linux"],
    ["", "", "unknown"],
  ] as const)("platform of %s / %s", (platform, agent, expected) => {
    expect(keyPlatform(platform, agent)).toBe(expected);
  });
});
