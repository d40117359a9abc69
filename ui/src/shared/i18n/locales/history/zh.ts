export default {
  "history.notPolished": "未润色",
} as Record<string, string>;
