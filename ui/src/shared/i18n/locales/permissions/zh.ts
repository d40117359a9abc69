export default {
  "permissions.linux.microphone": "Linux：无法打开任何音频输入设备。请连接麦克风，并确认声音服务器将其列为输入设备（pactl list short sources）。",
  "permissions.linux.accessibility": "Linux：输入文字和快捷键需要带有 XTEST 和 XInput2 扩展的 X11（Xorg）会话。请以“Xorg”或“X11”会话登录；暂不支持 Wayland。",
  "permissions.linux.screenRecording": "Linux：读取当前窗口需要 X11（Xorg）会话；暂不支持 Wayland 会话。",
  "permissions.linux.checkAgain": "重新检查",
  "permissions.applyFailed": "无法打开设置：{{error}}",
} as Record<string, string>;
