export default {
  "startupNotice.historySetAside": "Не удалось прочитать историю диктовок, поэтому murmex начал новую, пустую историю.",
  "startupNotice.historyUnavailable": "Не удалось открыть историю диктовок ({{detail}}). Новые диктовки не сохраняются в истории.",
  "startupNotice.settingsSetAside": "Не удалось прочитать настройки, поэтому murmex запущен с настройками по умолчанию.",
  "startupNotice.settingsPartlyReset": "Некоторые настройки не удалось прочитать, и они сброшены к значениям по умолчанию ({{detail}}); всё остальное сохранено.",
  "startupNotice.folderUnusable": "murmex не может использовать папку {{path}} ({{detail}}). То, что хранилось бы там, не сохраняется.",
  "startupNotice.folderStandIn": "murmex не может использовать папку {{path}} ({{detail}}). До выхода он использует вместо неё {{standIn}}; то, что хранится там, не сохраняется.",
  "startupNotice.hotkeyTaken": "Сочетание {{hotkey}} ({{profile}}) занято другой программой, поэтому murmex на него не реагирует. Выберите другое в разделе «{{where}}».",
  "startupNotice.keptAs": "Старый файл сохранён как {{path}}.",
  "startupNotice.notMoved": "Старый файл не удалось переместить, он оставлен на месте.",
  "startupNotice.dismiss": "Закрыть",
} as Record<string, string>;
