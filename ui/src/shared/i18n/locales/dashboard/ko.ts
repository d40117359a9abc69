export default {
  "dashboard.engineUnknown": "알 수 없음",
} as Record<string, string>;
