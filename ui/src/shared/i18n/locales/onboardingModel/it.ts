export default {
  "onboardingModel.failed": "Il download del modello non è riuscito: {{error}}",
  "onboardingModel.cancelled": "Il download è stato annullato.",
  "onboardingModel.retry": "Riprova",
} as Record<string, string>;
