export default {
  "dashboard.engineUnknown": "Sconosciuto",
} as Record<string, string>;
