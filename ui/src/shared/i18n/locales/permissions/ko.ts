export default {
  "permissions.linux.microphone": "Linux: 오디오 입력 장치를 열 수 없습니다. 마이크를 연결하고 사운드 서버가 입력 장치로 인식하는지 확인하세요 (pactl list short sources).",
  "permissions.linux.accessibility": "Linux: 입력과 단축키에는 XTEST 및 XInput2 확장이 있는 X11(Xorg) 세션이 필요합니다. \"Xorg\" 또는 \"X11\" 세션으로 로그인하세요. Wayland는 아직 지원되지 않습니다.",
  "permissions.linux.screenRecording": "Linux: 활성 창을 읽으려면 X11(Xorg) 세션이 필요합니다. Wayland 세션은 아직 지원되지 않습니다.",
  "permissions.linux.checkAgain": "다시 확인",
  "permissions.applyFailed": "설정을 열 수 없습니다: {{error}}",
} as Record<string, string>;
