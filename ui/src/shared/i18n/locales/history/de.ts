export default {
  "history.notPolished": "Nicht überarbeitet",
} as Record<string, string>;
