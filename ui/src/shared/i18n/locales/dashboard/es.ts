export default {
  "dashboard.engineUnknown": "Desconocido",
} as Record<string, string>;
