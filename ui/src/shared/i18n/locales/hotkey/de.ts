export default {
  "hotkey.shortcut": "Tastenkürzel",
  "hotkey.triggerDesc.hold": "Tasten beim Sprechen gedrückt halten, zum Beenden loslassen",
  "hotkey.triggerDesc.toggle": "Einmal drücken zum Starten, erneut drücken zum Beenden",
  "hotkey.triggerDesc.double_tap": "Zweimal schnell tippen zum Starten, erneut zweimal schnell zum Beenden",
  "hotkey.autoRefine": "Automatisch überarbeiten",
  "hotkey.autoRefineDesc": "Jedes Diktat vor dem Eintippen überarbeiten",
  "hotkey.profile.customDesc": "Ein zweites Tastenkürzel mit eigenem Auslösemodus",
  "hotkey.custom.create": "Eigenes Profil erstellen",
  "hotkey.custom.delete": "Löschen",
  "hotkey.capture.pressCombination": "Tastenkombination drücken … (Esc zum Abbrechen)",
  "hotkey.capture.unable": "Tastenkürzel kann nicht aufgenommen werden",
} as Record<string, string>;
