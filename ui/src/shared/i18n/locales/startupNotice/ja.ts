export default {
  "startupNotice.historySetAside": "音声入力の履歴を読み込めなかったため、murmex は新しい空の履歴を作成しました。",
  "startupNotice.historyUnavailable": "音声入力の履歴を開けませんでした（{{detail}}）。新しい音声入力は履歴に保存されません。",
  "startupNotice.settingsSetAside": "設定を読み込めなかったため、murmex は既定の設定で起動しました。",
  "startupNotice.settingsPartlyReset": "一部の設定を読み込めなかったため既定値に戻しました（{{detail}}）。それ以外の設定はそのままです。",
  "startupNotice.folderUnusable": "murmex はフォルダー {{path}} を使用できません（{{detail}}）。そこに保存される内容は保存されません。",
  "startupNotice.folderStandIn": "murmex はフォルダー {{path}} を使用できません（{{detail}}）。終了するまで代わりに {{standIn}} を使用します。そこに置かれた内容は保存されません。",
  "startupNotice.hotkeyTaken": "ショートカット {{hotkey}}（{{profile}}）は別のプログラムが使用しているため、murmex は反応しません。{{where}} で別のものを選んでください。",
  "startupNotice.keptAs": "元のファイルは {{path}} として保管されています。",
  "startupNotice.notMoved": "元のファイルを移動できなかったため、そのまま残しています。",
  "startupNotice.dismiss": "閉じる",
} as Record<string, string>;
