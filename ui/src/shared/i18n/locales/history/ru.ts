export default {
  "history.notPolished": "Не обработано",
} as Record<string, string>;
