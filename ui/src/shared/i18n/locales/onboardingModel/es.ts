export default {
  "onboardingModel.failed": "La descarga del modelo falló: {{error}}",
  "onboardingModel.cancelled": "La descarga se canceló.",
  "onboardingModel.retry": "Reintentar",
} as Record<string, string>;
