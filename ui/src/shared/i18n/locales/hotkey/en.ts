export default {
  "hotkey.shortcut": "Shortcut",
  "hotkey.triggerDesc.hold": "Hold the keys while you speak; release to finish",
  "hotkey.triggerDesc.toggle": "Press once to start, press again to finish",
  "hotkey.triggerDesc.double_tap": "Tap twice quickly to start, and twice quickly again to finish",
  "hotkey.autoRefine": "Auto-Refine",
  "hotkey.autoRefineDesc": "Polish every dictation before it is typed",
  "hotkey.profile.customDesc": "A second shortcut with its own trigger mode",
  "hotkey.custom.create": "Create Custom Profile",
  "hotkey.custom.delete": "Delete",
  "hotkey.capture.pressCombination": "Press a key combination... (ESC to cancel)",
  "hotkey.capture.unable": "Unable to capture hotkey",
} as Record<string, string>;
