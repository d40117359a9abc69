export default {
  "dashboard.engineUnknown": "Inconnu",
} as Record<string, string>;
