export default {
  "history.notPolished": "Non poli",
} as Record<string, string>;
