export default {
  "history.notPolished": "Nicht poliert",
} as Record<string, string>;
