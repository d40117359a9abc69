export default {
  "hotkey.shortcut": "快捷键",
  "hotkey.triggerDesc.hold": "说话时按住按键，松开即结束",
  "hotkey.triggerDesc.toggle": "按一次开始，再按一次结束",
  "hotkey.triggerDesc.double_tap": "快速连按两次开始，再快速连按两次结束",
  "hotkey.autoRefine": "自动润色",
  "hotkey.autoRefineDesc": "每次听写在输入前都先润色",
  "hotkey.profile.customDesc": "第二个快捷键，拥有自己的触发方式",
  "hotkey.custom.create": "创建自定义配置",
  "hotkey.custom.delete": "删除",
  "hotkey.capture.pressCombination": "请按下组合键…（按 ESC 取消）",
  "hotkey.capture.unable": "无法录制快捷键",
} as Record<string, string>;
