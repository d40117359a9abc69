export default {
  "permissions.linux.microphone": "Linux：音声入力デバイスを開けませんでした。マイクを接続し、サウンドサーバーが入力として認識しているか確認してください（pactl list short sources）。",
  "permissions.linux.accessibility": "Linux：文字入力とショートカットには、XTEST と XInput2 拡張を備えた X11（Xorg）セッションが必要です。「Xorg」または「X11」セッションでログインしてください。Wayland にはまだ対応していません。",
  "permissions.linux.screenRecording": "Linux：アクティブウィンドウの読み取りには X11（Xorg）セッションが必要です。Wayland セッションにはまだ対応していません。",
  "permissions.linux.checkAgain": "再確認",
  "permissions.applyFailed": "設定を開けませんでした：{{error}}",
} as Record<string, string>;
