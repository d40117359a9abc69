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

const KEY_LABELS: Record<string, string> = {
  cmd: "Super",
  ctrl: "Ctrl",
  shift: "Shift",
  opt: "Alt",
  fn: "Fn",
  space: "Space",
  slash: "/",
  backslash: "\\",
  period: ".",
  comma: ",",
  semicolon: ";",
  quote: "'",
  minus: "-",
  equal: "=",
  backquote: "`",
  bracketleft: "[",
  bracketright: "]",
  enter: "Enter",
  return: "Enter",
  escape: "Esc",
  tab: "Tab",
  backspace: "Backspace",
};

function keyLabel(token: string): string {
  const t = MODIFIER_ALIASES[token.toLowerCase()] ?? token.toLowerCase();
  if (KEY_LABELS[t]) return KEY_LABELS[t];
  if (t.length === 1) return t.toUpperCase();
  return t.charAt(0).toUpperCase() + t.slice(1);
}

/** Display form: each token's label, joined by the separator. */
export function formatHotkey(hotkey: string, separator = "+"): string {
  return hotkey
    .split("+")
    .map((t) => t.trim())
    .filter((t) => t.length > 0)
    .map(keyLabel)
    .join(separator);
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
