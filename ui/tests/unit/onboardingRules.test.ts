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
import { comboFromKey, comboMatchesHotkey, formatHotkey, hotkeyKeyCaps, keyPlatform, trackModifier } from "../../src/main/lib/hotkey";
import type { ModelInfo } from "../../src/shared/types";
import x11Platform from "../../../src/shortcut/platform/x11_platform.cpp?raw";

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

  it("forms combinations in hotkey names and ignores bare modifiers", () => {
    expect(comboFromKey(key("ShiftLeft", { shiftKey: true }))).toBeNull();
    expect(comboFromKey(key("AltRight"))).toBeNull();
    expect(comboFromKey(key("Space", { shiftKey: true }))).toEqual(["Shift", "Space"]);
    expect(comboFromKey(key("KeyK", { metaKey: true, ctrlKey: true }))).toEqual(["Ctrl", "Cmd", "K"]);
    expect(comboFromKey(key("Digit5"))).toEqual(["5"]);
    expect(comboFromKey(key("Period", { ctrlKey: true }), new Set(["ControlRight"]))).toEqual(["CtrlRight", "Dot"]);
    // AltGr does not set altKey; the held key still names the side
    expect(comboFromKey(key("BracketLeft"), new Set(["AltRight", "ShiftLeft", "ShiftRight"]))).toEqual([
      "OptRight", "ShiftLeft", "ShiftRight", "LeftBracket",
    ]);
    // keys no hotkey can name
    expect(comboFromKey(key("Numpad1"))).toBeNull();
    expect(comboFromKey(key("Insert", { ctrlKey: true }))).toBeNull();
  });

  it("tracks which side of a modifier is down", () => {
    const held = new Set<string>();
    trackModifier(held, "ShiftRight", true);
    trackModifier(held, "KeyA", true);
    expect([...held]).toEqual(["ShiftRight"]);
    trackModifier(held, "ShiftRight", false);
    expect(held.size).toBe(0);
  });

  it.each([
    [["Shift", "Space"], "shift+space", true],
    [["Cmd", "Slash"], "Cmd+Slash", true],
    [["Cmd", "Shift", "Slash"], "Cmd+Slash", false], // an extra modifier is no match
    [["Slash"], "Cmd+Slash", false],
    [["Opt", "Slash"], "Alt+Slash", true],
    [["Opt", "Dot"], "Option+dot", true],
    [["CtrlRight", "Dot"], "Ctrl+Dot", true],
    [["CtrlRight", "Dot"], "CtrlRight+Dot", true],
    [["CtrlRight", "Dot"], "ControlLeft+Dot", false],
    [["CtrlLeft", "CtrlRight", "Dot"], "CtrlLeft+Dot", false], // both sides down is not one side
    [["Ctrl", "Dot"], "CtrlLeft+Dot", true], // side unknown: the benefit of the doubt
    [["OptRight", "UpArrow"], "AltGr+UpArrow", true],
    [["CmdLeft", "F13"], "SuperLeft+f13", true],
    [["Cmd", "K"], "Cmd+K+J", false], // two keys: no valid hotkey
    [["Cmd", "K"], "Cmd", false],
    [["K"], "", false],
    [["Cmd", "K"], "Fn+Cmd+K", false], // no Fn key to observe here
  ])("%j against %s → %s", (combo, hotkey, expected) => {
    expect(comboMatchesHotkey(combo, hotkey)).toBe(expected);
  });

  // Every key the desktop side can name, by its browser code; read against the
  // desktop side's own table so that the two cannot drift apart.
  const namedKeys: [string, string][] = [
    ...[..."ABCDEFGHIJKLMNOPQRSTUVWXYZ"].map((c): [string, string] => [`Key${c}`, c]),
    ...[..."0123456789"].map((d): [string, string] => [`Digit${d}`, d]),
    ...Array.from({ length: 20 }, (_, i): [string, string] => [`F${i + 1}`, `F${i + 1}`]),
    ["Escape", "Escape"], ["Minus", "Minus"], ["Equal", "Equal"], ["Backspace", "Delete"], ["Tab", "Tab"],
    ["BracketLeft", "LeftBracket"], ["BracketRight", "RightBracket"], ["Enter", "Return"],
    ["Semicolon", "SemiColon"], ["Quote", "Quote"], ["Backquote", "BackQuote"], ["Backslash", "Backslash"],
    ["Comma", "Comma"], ["Period", "Dot"], ["Slash", "Slash"], ["Space", "Space"], ["ArrowUp", "UpArrow"],
    ["ArrowLeft", "LeftArrow"], ["ArrowRight", "RightArrow"], ["ArrowDown", "DownArrow"], ["Delete", "ForwardDelete"],
    ["IntlBackslash", "IntlBackslash"], ["IntlRo", "IntlRo"], ["IntlYen", "IntlYen"],
  ];

  it("covers exactly the keys of the desktop side's table", () => {
    const table = x11Platform.slice(x11Platform.indexOf("kKeycodeTokens = "), x11Platform.indexOf("}();"));
    const rows = new Set(["QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"]);
    const native = [...table.matchAll(/"([^"]+)"/g)].map((m) => m[1]).filter((n) => !rows.has(n));
    expect(new Set(native)).toEqual(new Set(namedKeys.map(([, name]) => name)));
  });

  it.each(namedKeys)("%s fires a stored hotkey with %s", (code, name) => {
    const held = new Set(["ControlRight", "ShiftLeft"]);
    const combo = comboFromKey(key(code, { ctrlKey: true, shiftKey: true }), held);
    expect(combo).toEqual(["CtrlRight", "ShiftLeft", name]);
    expect(comboMatchesHotkey(combo!, `CtrlRight+ShiftLeft+${name}`)).toBe(true);
    expect(comboMatchesHotkey(combo!, `Ctrl+Shift+${name}`)).toBe(true);
    expect(comboMatchesHotkey(combo!, `CtrlLeft+Shift+${name}`)).toBe(false);
    expect(comboMatchesHotkey(combo!, `Ctrl+${name}`)).toBe(false);
    expect(comboMatchesHotkey(comboFromKey(key(code))!, name)).toBe(true);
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
