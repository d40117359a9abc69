export default {
  "onboardingModel.failed": "Der Modell-Download ist fehlgeschlagen: {{error}}",
  "onboardingModel.cancelled": "Der Download wurde abgebrochen.",
  "onboardingModel.retry": "Erneut versuchen",
} as Record<string, string>;
