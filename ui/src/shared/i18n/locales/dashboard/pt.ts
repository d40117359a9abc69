export default {
  "dashboard.engineUnknown": "Desconhecido",
} as Record<string, string>;
