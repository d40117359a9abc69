// Hotkey strings ("Cmd+Shift+Space") in the forms the pages need.

const MODIFIER_ALIASES: Record<string, string> = {
  cmd: "cmd",
  command: "cmd",
  meta: "cmd",
  super: "cmd",
  win: "cmd",
  ctrl: "ctrl",
  control: "ctrl",
  shift: "shift",
  opt: "opt",
  option: "opt",
  alt: "opt",
  fn: "fn",
};

export function hotkeyTokens(hotkey: string): string[] {
  return hotkey
    .split("+")
    .map((t) => t.trim().toLowerCase())
    .filter((t) => t.length > 0)
    .map((t) => MODIFIER_ALIASES[t] ?? t);
}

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

const BARE_MODIFIERS = new Set([
  "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "MetaLeft", "MetaRight",
  "AltLeft", "AltRight", "OSLeft", "OSRight", "CapsLock", "Fn", "FnLock",
]);

export interface KeyLike {
  code: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

/** The pressed combination as tokens, or null for a bare modifier key. */
export function comboFromKey(e: KeyLike): string[] | null {
  if (BARE_MODIFIERS.has(e.code)) return null;
  const tokens: string[] = [];
  if (e.metaKey) tokens.push("cmd");
  if (e.ctrlKey) tokens.push("ctrl");
  if (e.shiftKey) tokens.push("shift");
  if (e.altKey) tokens.push("opt");
  let key: string;
  if (/^Key[A-Z]$/.test(e.code)) key = e.code.slice(3).toLowerCase();
  else if (/^Digit\d$/.test(e.code)) key = e.code.slice(5);
  else key = e.code.toLowerCase();
  tokens.push(key);
  return tokens;
}

export function comboMatchesHotkey(combo: string[], hotkey: string): boolean {
  const wanted = hotkeyTokens(hotkey);
  return combo.length === wanted.length && wanted.every((t) => combo.includes(t));
}
