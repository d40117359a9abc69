export default {
  "hotkey.shortcut": "ショートカット",
  "hotkey.triggerDesc.hold": "話している間キーを押し続け、離すと終了します",
  "hotkey.triggerDesc.toggle": "1 回押すと開始、もう一度押すと終了します",
  "hotkey.triggerDesc.double_tap": "素早く 2 回押すと開始、もう一度素早く 2 回押すと終了します",
  "hotkey.autoRefine": "自動整形",
  "hotkey.autoRefineDesc": "すべての音声入力を入力前に整形します",
  "hotkey.profile.customDesc": "独自の起動方法を持つ 2 つ目のショートカット",
  "hotkey.custom.create": "カスタムプロファイルを作成",
  "hotkey.custom.delete": "削除",
  "hotkey.capture.pressCombination": "キーの組み合わせを押してください…（ESC でキャンセル）",
  "hotkey.capture.unable": "ショートカットを取得できません",
} as Record<string, string>;
