export default {
  "history.notPolished": "Não polido",
} as Record<string, string>;
