export default {
  "permissions.linux.microphone": "Linux: Es konnte kein Audio-Eingabegerät geöffnet werden. Schließ ein Mikrofon an und prüfe, ob der Soundserver es als Eingang führt (pactl list short sources).",
  "permissions.linux.accessibility": "Linux: Tippen und Tastenkürzel brauchen eine X11-Sitzung (Xorg) mit den Erweiterungen XTEST und XInput2. Melde dich mit einer „Xorg“- oder „X11“-Sitzung an; Wayland wird noch nicht unterstützt.",
  "permissions.linux.screenRecording": "Linux: Das Lesen des aktiven Fensters braucht eine X11-Sitzung (Xorg); Wayland-Sitzungen werden noch nicht unterstützt.",
  "permissions.linux.checkAgain": "Erneut prüfen",
  "permissions.applyFailed": "Einstellungen konnten nicht geöffnet werden: {{error}}",
} as Record<string, string>;
