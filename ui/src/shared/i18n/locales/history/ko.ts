export default {
  "history.notPolished": "다듬지 않음",
} as Record<string, string>;
