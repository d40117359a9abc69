export default {
  "permissions.linux.microphone": "Linux: no audio input device could be opened. Connect a microphone and check that the sound server lists it as an input (pactl list short sources).",
  "permissions.linux.accessibility": "Linux: typing and the shortcut need an X11 (Xorg) session with the XTEST and XInput2 extensions. Log in with an “Xorg” or “X11” session; Wayland is not supported yet.",
  "permissions.linux.screenRecording": "Linux: reading the active window needs an X11 (Xorg) session; Wayland sessions are not supported yet.",
  "permissions.linux.checkAgain": "Check again",
  "permissions.applyFailed": "Could not open the settings: {{error}}",
} as Record<string, string>;
