export default {
  "onboardingModel.failed": "O download do modelo falhou: {{error}}",
  "onboardingModel.cancelled": "O download foi cancelado.",
  "onboardingModel.retry": "Tentar novamente",
} as Record<string, string>;
