export default {
  "history.notPolished": "Not polished",
} as Record<string, string>;
