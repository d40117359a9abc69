export default {
  "hotkey.shortcut": "Atalho",
  "hotkey.triggerDesc.hold": "Mantenha as teclas pressionadas enquanto fala; solte para terminar",
  "hotkey.triggerDesc.toggle": "Pressione uma vez para começar e outra vez para terminar",
  "hotkey.triggerDesc.double_tap": "Toque duas vezes rapidamente para começar e mais duas vezes rapidamente para terminar",
  "hotkey.autoRefine": "Refinamento automático",
  "hotkey.autoRefineDesc": "Refinar cada ditado antes de digitá-lo",
  "hotkey.profile.customDesc": "Um segundo atalho com seu próprio modo de acionamento",
  "hotkey.custom.create": "Criar perfil personalizado",
  "hotkey.custom.delete": "Excluir",
  "hotkey.capture.pressCombination": "Pressione uma combinação de teclas... (ESC para cancelar)",
  "hotkey.capture.unable": "Não foi possível capturar o atalho",
} as Record<string, string>;
