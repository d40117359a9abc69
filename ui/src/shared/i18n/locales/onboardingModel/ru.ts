export default {
  "onboardingModel.failed": "Не удалось загрузить модель: {{error}}",
  "onboardingModel.cancelled": "Загрузка отменена.",
  "onboardingModel.retry": "Повторить",
} as Record<string, string>;
