export default {
  "history.notPolished": "Non rifinito",
} as Record<string, string>;
