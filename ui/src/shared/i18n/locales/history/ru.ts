export default {
  "history.notPolished": "Не отшлифовано",
} as Record<string, string>;
