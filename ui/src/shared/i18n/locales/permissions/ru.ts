export default {
  "permissions.linux.microphone": "Linux: не удалось открыть ни одно устройство ввода звука. Подключите микрофон и проверьте, что звуковой сервер видит его как вход (pactl list short sources).",
  "permissions.linux.accessibility": "Linux: для ввода текста и сочетания клавиш нужен сеанс X11 (Xorg) с расширениями XTEST и XInput2. Войдите в сеанс «Xorg» или «X11»; Wayland пока не поддерживается.",
  "permissions.linux.screenRecording": "Linux: для чтения активного окна нужен сеанс X11 (Xorg); сеансы Wayland пока не поддерживаются.",
  "permissions.linux.checkAgain": "Проверить снова",
  "permissions.applyFailed": "Не удалось открыть настройки: {{error}}",
} as Record<string, string>;
