export default {
  "dashboard.engineUnknown": "Unbekannt",
} as Record<string, string>;
