export default {
  "startupNotice.historySetAside": "No se pudo leer tu historial de dictados, así que murmex empezó un historial nuevo y vacío.",
  "startupNotice.historyUnavailable": "No se pudo abrir tu historial de dictados ({{detail}}). Los nuevos dictados no se guardan en el historial.",
  "startupNotice.settingsSetAside": "No se pudieron leer tus ajustes, así que murmex se inició con los ajustes predeterminados.",
  "startupNotice.settingsPartlyReset": "Algunos ajustes no se pudieron leer y se restablecieron a sus valores predeterminados ({{detail}}); todo lo demás se conservó.",
  "startupNotice.folderUnusable": "murmex no puede usar la carpeta {{path}} ({{detail}}). Lo que guardaría allí no se guarda.",
  "startupNotice.folderStandIn": "murmex no puede usar la carpeta {{path}} ({{detail}}). Hasta que se cierre usa {{standIn}} en su lugar; lo que guarde allí no se conserva.",
  "startupNotice.hotkeyTaken": "Otro programa ocupa el atajo {{hotkey}} ({{profile}}), así que murmex no reacciona a él. Elige otro en {{where}}.",
  "startupNotice.keptAs": "El archivo anterior se conservó como {{path}}.",
  "startupNotice.notMoved": "El archivo anterior no se pudo apartar y se dejó en su sitio.",
  "startupNotice.dismiss": "Cerrar",
} as Record<string, string>;
