export default {
  "onboardingModel.failed": "モデルのダウンロードに失敗しました：{{error}}",
  "onboardingModel.cancelled": "ダウンロードはキャンセルされました。",
  "onboardingModel.retry": "再試行",
} as Record<string, string>;
