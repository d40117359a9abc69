export default {
  "history.notPolished": "未整形",
} as Record<string, string>;
