export default {
  "dashboard.engineUnknown": "Unknown",
} as Record<string, string>;
