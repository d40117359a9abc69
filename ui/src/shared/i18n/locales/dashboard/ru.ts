export default {
  "dashboard.engineUnknown": "Неизвестно",
} as Record<string, string>;
