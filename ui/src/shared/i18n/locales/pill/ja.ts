export default {
  "pill.failure.cloudTimeout": "クラウドサービスから時間内に結果が届きませんでした。録音は履歴に残っているので再試行できます。",
  "pill.failure.cloudConnectTimeout": "クラウドサービスに時間内に接続できませんでした。録音は履歴に残っているので再試行できます。",
  "pill.failure.cloudUnauthorized": "クラウドサービスが API キーを受け付けませんでした。クラウドでキーを確認してください。録音は履歴に残っています。",
  "pill.failure.cloudForbidden": "この API キーにはクラウドサービスへのアクセス権がありません。プロバイダーで権限を確認してください。録音は履歴に残っています。",
  "pill.failure.cloudDropped": "クラウドサービスとの接続が切れました。録音は履歴に残っているので再試行できます。",
  "pill.failure.noModel": "音声モデルがダウンロードされていません。モデルでダウンロードしてから、履歴で再試行してください。",
  "pill.failure.noAudio": "マイクから音声が届きませんでした。設定で入力デバイスを確認してから、もう一度お試しください。",
} as Record<string, string>;
