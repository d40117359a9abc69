export default {
  "history.notPolished": "Não refinado",
} as Record<string, string>;
