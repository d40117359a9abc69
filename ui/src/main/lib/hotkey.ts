// Hotkey strings ("Cmd+Shift+Space") in the forms the pages need.
import type { TFunction } from "i18next";

export type KeyPlatform = "macos" | "windows" | "linux" | "unknown";

/** The platform of the key caps, from the browser's platform and user-agent texts. */
export function keyPlatform(platform = typeof navigator !== "undefined" ? navigator.platform : "",
  userAgent = typeof navigator !== "undefined" ? navigator.userAgent : ""): KeyPlatform {
  const text = `${platform} ${userAgent}`.toLowerCase();
  if (text.includes("mac")) return "macos";
  if (text.includes("win")) return "windows";
  if (text.includes("linux")) return "linux";
  return "unknown";
}

const MAC_CAPS: Record<string, string> = {
  cmd: "⌘", cmdleft: "L⌘", cmdright: "R⌘",
  opt: "⌥", alt: "⌥", optleft: "L⌥", altleft: "L⌥", optright: "R⌥", altright: "R⌥",
};

function sidedCaps(meta: string): Record<string, string> {
  return {
    cmd: meta, cmdleft: `L${meta}`, cmdright: `R${meta}`,
    opt: "Alt", alt: "Alt", optleft: "LAlt", altleft: "LAlt", optright: "RAlt", altright: "RAlt",
  };
}

const PLATFORM_CAPS: Record<KeyPlatform, Record<string, string>> = {
  macos: MAC_CAPS,
  windows: sidedCaps("Win"),
  linux: sidedCaps("Super"),
  unknown: sidedCaps("Cmd"),
};

const COMMON_CAPS: Record<string, string> = {
  ctrl: "Ctrl", ctrlleft: "LCtrl", ctrlright: "RCtrl",
  shift: "⇧", shiftleft: "L⇧", shiftright: "R⇧",
  fn: "Fn", space: "Space", tab: "⇥", escape: "Esc", delete: "Del",
  minus: "-", equal: "=", backslash: "\\", semicolon: ";", quote: "'", comma: ",", slash: "/", backquote: "`",
  intlbackslash: "<>", intlro: "Ro", intlyen: "¥",
};

/** One key cap per "+"-separated token of a hotkey. */
export function hotkeyKeyCaps(hotkey: string, platform: KeyPlatform = keyPlatform()): string[] {
  return hotkey
    .split("+")
    .map((t) => t.trim())
    .filter((t) => t.length > 0)
    .map((token) => {
      const lower = token.toLowerCase();
      const cap = PLATFORM_CAPS[platform][lower] ?? COMMON_CAPS[lower];
      if (cap !== undefined) return cap;
      if (token.length === 1) return token.toUpperCase();
      return token.charAt(0).toUpperCase() + token.slice(1).toLowerCase();
    });
}

/** Display form: each token's label, joined by the separator. */
export function formatHotkey(hotkey: string, separator = "+"): string {
  return hotkeyKeyCaps(hotkey).join(separator);
}

const CONFLICT = "hotkey_conflict:";
const TAKEN = "hotkey_taken:";

/** A hotkey error from the backend in the interface language: a conflict with another profile, a key another program holds, or the text as it came. */
export function hotkeyErrorText(t: TFunction, text: string): string {
  if (text.startsWith(CONFLICT)) {
    const other = text.slice(CONFLICT.length);
    return t("hotkey.capture.conflict", { profile: t(`hotkey.profile.${other}`, { defaultValue: other }) });
  }
  if (text.startsWith(TAKEN)) return t("hotkey.capture.taken", { hotkey: formatHotkey(text.slice(TAKEN.length)) });
  return text ? `${t("hotkey.capture.failed")}: ${text}` : t("hotkey.capture.unable");
}

/** Whether the error says another program holds the hotkey. */
export const isHotkeyTaken = (text: string) => text.startsWith(TAKEN);

// Physical keys by KeyboardEvent.code, named as stored hotkeys name them: the
// desktop side reads the same keys by their position on the keyboard, so a
// key missing here cannot be part of a hotkey there either.
const KEY_NAMES: Record<string, string> = (() => {
  const names: Record<string, string> = {
    Escape: "Escape", Minus: "Minus", Equal: "Equal", Backspace: "Delete", Tab: "Tab",
    BracketLeft: "LeftBracket", BracketRight: "RightBracket", Enter: "Return", Semicolon: "SemiColon",
    Quote: "Quote", Backquote: "BackQuote", Backslash: "Backslash", Comma: "Comma", Period: "Dot", Slash: "Slash",
    Space: "Space", ArrowUp: "UpArrow", ArrowLeft: "LeftArrow", ArrowRight: "RightArrow", ArrowDown: "DownArrow",
    Delete: "ForwardDelete", IntlBackslash: "IntlBackslash", IntlRo: "IntlRo", IntlYen: "IntlYen",
  };
  for (const letter of "ABCDEFGHIJKLMNOPQRSTUVWXYZ") names[`Key${letter}`] = letter;
  for (let digit = 0; digit <= 9; digit++) names[`Digit${digit}`] = String(digit);
  for (let n = 1; n <= 20; n++) names[`F${n}`] = `F${n}`;
  return names;
})();

type ModifierGroup = "ctrl" | "opt" | "shift" | "cmd";
type Side = "any" | "left" | "right";
const GROUP_NAMES: Record<ModifierGroup, string> = { ctrl: "Ctrl", opt: "Opt", shift: "Shift", cmd: "Cmd" };

// Side-specific modifier keys (older browsers call the Super keys OS*).
const MODIFIER_CODES: Record<string, [ModifierGroup, "left" | "right"]> = {
  ControlLeft: ["ctrl", "left"], ControlRight: ["ctrl", "right"],
  AltLeft: ["opt", "left"], AltRight: ["opt", "right"],
  ShiftLeft: ["shift", "left"], ShiftRight: ["shift", "right"],
  MetaLeft: ["cmd", "left"], MetaRight: ["cmd", "right"], OSLeft: ["cmd", "left"], OSRight: ["cmd", "right"],
};
const OTHER_BARE_KEYS = new Set(["CapsLock", "NumLock", "Fn", "FnLock"]);

const MODIFIER_WORDS: Record<string, ModifierGroup> = {
  ctrl: "ctrl", control: "ctrl",
  opt: "opt", option: "opt", alt: "opt",
  shift: "shift",
  cmd: "cmd", command: "cmd", meta: "cmd", super: "cmd", win: "cmd",
};

type ModifierToken = { group: ModifierGroup; side: Side } | "fn";

function modifierToken(token: string): ModifierToken | null {
  const lower = token.toLowerCase();
  if (lower === "fn" || lower === "function" || lower === "globe") return "fn";
  if (lower === "altgr") return { group: "opt", side: "right" };
  const m = /^([a-z]+?)(left|right)?$/.exec(lower);
  const group = m ? MODIFIER_WORDS[m[1]] : undefined;
  return group ? { group, side: (m![2] as Side | undefined) ?? "any" } : null;
}

const KEY_ALIASES: Record<string, string> = {
  slash: "Slash", "/": "Slash", backslash: "Backslash", "\\": "Backslash", space: "Space",
  return: "Return", enter: "Return", tab: "Tab", escape: "Escape", esc: "Escape", delete: "Delete",
  forwarddelete: "ForwardDelete", forward_delete: "ForwardDelete",
};

// The key's name as the desktop side compares it.
function normalizeKeyName(token: string): string {
  const alias = KEY_ALIASES[token.toLowerCase()];
  if (alias) return alias;
  if (token.length === 1 || /^f\d{1,3}$/i.test(token)) return token.toUpperCase();
  return token.charAt(0).toUpperCase() + token.slice(1);
}

interface HotkeyParts {
  modifiers: Partial<Record<ModifierGroup, Side>>;
  fn: boolean;
  key: string | null;
}

function parseHotkey(hotkey: string): HotkeyParts | null {
  const parts: HotkeyParts = { modifiers: {}, fn: false, key: null };
  const tokens = hotkey.split("+").map((t) => t.trim()).filter((t) => t.length > 0);
  if (tokens.length === 0) return null;
  for (const token of tokens) {
    const m = modifierToken(token);
    if (m === "fn") parts.fn = true;
    else if (m) parts.modifiers[m.group] = m.side;
    else if (parts.key !== null) return null;
    else parts.key = normalizeKeyName(token);
  }
  return parts;
}

export interface KeyLike {
  code: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

/** Keeps `held` (the side-specific modifier codes now down) up to date from a key event. */
export function trackModifier(held: Set<string>, code: string, down: boolean) {
  if (!(code in MODIFIER_CODES)) return;
  if (down) held.add(code);
  else held.delete(code);
}

/**
 * The pressed combination in hotkey names ("CtrlRight", "Shift", "Dot"), or null
 * for a bare modifier or a key no hotkey can name. `held` gives the modifiers'
 * sides; a modifier the event flags without a known side is named without one.
 */
export function comboFromKey(e: KeyLike, held: ReadonlySet<string> = new Set()): string[] | null {
  if (e.code in MODIFIER_CODES || OTHER_BARE_KEYS.has(e.code)) return null;
  const key = KEY_NAMES[e.code];
  if (key === undefined) return null;
  const flags: Record<ModifierGroup, boolean> = { ctrl: e.ctrlKey, opt: e.altKey, shift: e.shiftKey, cmd: e.metaKey };
  const tokens: string[] = [];
  for (const group of Object.keys(GROUP_NAMES) as ModifierGroup[]) {
    const sides = (["left", "right"] as const).filter((side) =>
      Object.entries(MODIFIER_CODES).some(([code, [g, s]]) => g === group && s === side && held.has(code)),
    );
    if (sides.length === 0 && flags[group]) tokens.push(GROUP_NAMES[group]);
    for (const side of sides) tokens.push(GROUP_NAMES[group] + (side === "left" ? "Left" : "Right"));
  }
  tokens.push(key);
  return tokens;
}

/** Whether a combination from comboFromKey fires `hotkey` the way the desktop side matches it. */
export function comboMatchesHotkey(combo: string[], hotkey: string): boolean {
  const wanted = parseHotkey(hotkey);
  // The X keyboard has no Fn key to observe, so Fn hotkeys never fire there.
  if (!wanted || wanted.fn || wanted.key === null) return false;
  const pressed: Record<ModifierGroup, Set<Side>> = { ctrl: new Set(), opt: new Set(), shift: new Set(), cmd: new Set() };
  let key: string | null = null;
  for (const token of combo) {
    const m = modifierToken(token);
    if (m && m !== "fn") pressed[m.group].add(m.side);
    else key = normalizeKeyName(token);
  }
  if (key !== wanted.key) return false;
  return (Object.keys(pressed) as ModifierGroup[]).every((group) => {
    const held = pressed[group];
    const unknownSide = held.has("any");
    switch (wanted.modifiers[group]) {
      case undefined: return held.size === 0;
      case "any": return held.size > 0;
      case "left": return (held.has("left") || unknownSide) && !held.has("right");
      case "right": return (held.has("right") || unknownSide) && !held.has("left");
    }
  });
}
