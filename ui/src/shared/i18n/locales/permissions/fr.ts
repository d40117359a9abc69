export default {
  "permissions.linux.microphone": "Linux : aucun périphérique d’entrée audio n’a pu être ouvert. Branchez un micro et vérifiez que le serveur de son le liste comme entrée (pactl list short sources).",
  "permissions.linux.accessibility": "Linux : la saisie et le raccourci nécessitent une session X11 (Xorg) avec les extensions XTEST et XInput2. Connectez-vous avec une session « Xorg » ou « X11 » ; Wayland n’est pas encore pris en charge.",
  "permissions.linux.screenRecording": "Linux : lire la fenêtre active nécessite une session X11 (Xorg) ; les sessions Wayland ne sont pas encore prises en charge.",
  "permissions.linux.checkAgain": "Vérifier à nouveau",
  "permissions.applyFailed": "Impossible d’ouvrir les réglages : {{error}}",
} as Record<string, string>;
