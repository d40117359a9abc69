export default {
  "hotkey.shortcut": "Atajo",
  "hotkey.triggerDesc.hold": "Mantén las teclas mientras hablas; suéltalas para terminar",
  "hotkey.triggerDesc.toggle": "Pulsa una vez para empezar y otra vez para terminar",
  "hotkey.triggerDesc.double_tap": "Pulsa dos veces rápido para empezar y otras dos veces rápido para terminar",
  "hotkey.autoRefine": "Pulido automático",
  "hotkey.autoRefineDesc": "Pulir cada dictado antes de escribirlo",
  "hotkey.profile.customDesc": "Un segundo atajo con su propio modo de activación",
  "hotkey.custom.create": "Crear perfil personalizado",
  "hotkey.custom.delete": "Eliminar",
  "hotkey.capture.pressCombination": "Pulsa una combinación de teclas... (ESC para cancelar)",
  "hotkey.capture.unable": "No se puede capturar el atajo",
} as Record<string, string>;
