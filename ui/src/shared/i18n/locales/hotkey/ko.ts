export default {
  "hotkey.shortcut": "단축키",
  "hotkey.triggerDesc.hold": "말하는 동안 키를 누르고 있다가 떼면 끝납니다",
  "hotkey.triggerDesc.toggle": "한 번 눌러 시작하고 다시 눌러 끝냅니다",
  "hotkey.triggerDesc.double_tap": "빠르게 두 번 눌러 시작하고, 다시 빠르게 두 번 눌러 끝냅니다",
  "hotkey.autoRefine": "자동 다듬기",
  "hotkey.autoRefineDesc": "모든 받아쓰기를 입력 전에 다듬습니다",
  "hotkey.profile.customDesc": "고유한 실행 방식을 가진 두 번째 단축키",
  "hotkey.custom.create": "사용자 지정 프로필 만들기",
  "hotkey.custom.delete": "삭제",
  "hotkey.capture.pressCombination": "키 조합을 누르세요... (ESC로 취소)",
  "hotkey.capture.unable": "단축키를 기록할 수 없습니다",
} as Record<string, string>;
