export default {
  "permissions.linux.microphone": "Linux: non è stato possibile aprire alcun dispositivo di ingresso audio. Collega un microfono e verifica che il server audio lo elenchi come ingresso (pactl list short sources).",
  "permissions.linux.accessibility": "Linux: la digitazione e la scorciatoia richiedono una sessione X11 (Xorg) con le estensioni XTEST e XInput2. Accedi con una sessione “Xorg” o “X11”; Wayland non è ancora supportato.",
  "permissions.linux.screenRecording": "Linux: leggere la finestra attiva richiede una sessione X11 (Xorg); le sessioni Wayland non sono ancora supportate.",
  "permissions.linux.checkAgain": "Controlla di nuovo",
  "permissions.applyFailed": "Impossibile aprire le impostazioni: {{error}}",
} as Record<string, string>;
