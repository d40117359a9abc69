export default {
  "startupNotice.historySetAside": "받아쓰기 기록을 읽을 수 없어 murmex가 비어 있는 새 기록을 시작했습니다.",
  "startupNotice.historyUnavailable": "받아쓰기 기록을 열 수 없습니다({{detail}}). 새 받아쓰기는 기록에 저장되지 않습니다.",
  "startupNotice.settingsSetAside": "설정을 읽을 수 없어 murmex가 기본 설정으로 시작했습니다.",
  "startupNotice.settingsPartlyReset": "일부 설정을 읽을 수 없어 기본값으로 되돌렸습니다({{detail}}). 나머지 설정은 유지되었습니다.",
  "startupNotice.folderUnusable": "murmex가 폴더 {{path}}을(를) 사용할 수 없습니다({{detail}}). 그곳에 보관할 내용은 저장되지 않습니다.",
  "startupNotice.folderStandIn": "murmex가 폴더 {{path}}을(를) 사용할 수 없습니다({{detail}}). 종료할 때까지 대신 {{standIn}}을(를) 사용하며, 그곳에 둔 내용은 저장되지 않습니다.",
  "startupNotice.hotkeyTaken": "단축키 {{hotkey}}({{profile}})은(는) 다른 프로그램이 사용 중이므로 murmex가 반응하지 않습니다. {{where}}에서 다른 단축키를 선택하세요.",
  "startupNotice.keptAs": "이전 파일은 {{path}}(으)로 보관되었습니다.",
  "startupNotice.notMoved": "이전 파일을 옮길 수 없어 그대로 두었습니다.",
  "startupNotice.dismiss": "닫기",
} as Record<string, string>;
