export default {
  "onboardingModel.failed": "模型下载失败：{{error}}",
  "onboardingModel.cancelled": "下载已取消。",
  "onboardingModel.retry": "重试",
} as Record<string, string>;
