export default {
  "onboardingModel.failed": "The model download failed: {{error}}",
  "onboardingModel.cancelled": "The download was cancelled.",
  "onboardingModel.retry": "Try again",
} as Record<string, string>;
