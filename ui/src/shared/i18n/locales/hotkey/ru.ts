export default {
  "hotkey.shortcut": "Сочетание клавиш",
  "hotkey.triggerDesc.hold": "Удерживайте клавиши, пока говорите; отпустите, чтобы закончить",
  "hotkey.triggerDesc.toggle": "Нажмите один раз, чтобы начать, и ещё раз, чтобы закончить",
  "hotkey.triggerDesc.double_tap": "Дважды быстро нажмите, чтобы начать, и ещё раз дважды быстро, чтобы закончить",
  "hotkey.autoRefine": "Автошлифовка",
  "hotkey.autoRefineDesc": "Шлифовать каждую диктовку перед вводом",
  "hotkey.profile.customDesc": "Второе сочетание клавиш со своим режимом срабатывания",
  "hotkey.custom.create": "Создать свой профиль",
  "hotkey.custom.delete": "Удалить",
  "hotkey.capture.pressCombination": "Нажмите сочетание клавиш... (ESC — отмена)",
  "hotkey.capture.unable": "Не удалось записать сочетание клавиш",
} as Record<string, string>;
