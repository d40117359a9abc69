export default {
  "dashboard.engineUnknown": "未知",
} as Record<string, string>;
