export default {
  "onboardingModel.failed": "모델 다운로드에 실패했습니다: {{error}}",
  "onboardingModel.cancelled": "다운로드가 취소되었습니다.",
  "onboardingModel.retry": "다시 시도",
} as Record<string, string>;
