export default {
  "onboardingModel.failed": "Le téléchargement du modèle a échoué : {{error}}",
  "onboardingModel.cancelled": "Le téléchargement a été annulé.",
  "onboardingModel.retry": "Réessayer",
} as Record<string, string>;
