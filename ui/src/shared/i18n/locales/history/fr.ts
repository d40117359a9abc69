export default {
  "history.notPolished": "Non reformulé",
} as Record<string, string>;
