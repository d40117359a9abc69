export default {
  "dashboard.engineUnknown": "不明",
} as Record<string, string>;
