export default {
  "history.notPolished": "Sin pulir",
} as Record<string, string>;
