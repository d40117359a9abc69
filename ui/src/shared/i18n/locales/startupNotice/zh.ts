export default {
  "startupNotice.historySetAside": "无法读取你的听写历史，murmex 已新建一个空的历史记录。",
  "startupNotice.historyUnavailable": "无法打开你的听写历史（{{detail}}）。新的听写不会保存到历史中。",
  "startupNotice.settingsSetAside": "无法读取你的设置，murmex 已使用默认设置启动。",
  "startupNotice.settingsPartlyReset": "部分设置无法读取，已恢复为默认值（{{detail}}）；其余设置均已保留。",
  "startupNotice.folderUnusable": "murmex 无法使用文件夹 {{path}}（{{detail}}）。本应保存在那里的内容不会被保存。",
  "startupNotice.folderStandIn": "murmex 无法使用文件夹 {{path}}（{{detail}}）。在退出前改用 {{standIn}}；放在那里的内容不会被保存。",
  "startupNotice.hotkeyTaken": "快捷键 {{hotkey}}（{{profile}}）已被其他程序占用，murmex 不会响应它。请在“{{where}}”中另选一个。",
  "startupNotice.keptAs": "原文件已保存为 {{path}}。",
  "startupNotice.notMoved": "原文件无法移开，已保留在原处。",
  "startupNotice.dismiss": "关闭",
} as Record<string, string>;
