export default {
  "startupNotice.historySetAside": "Dein Diktatverlauf konnte nicht gelesen werden, daher hat murmex einen neuen, leeren Verlauf begonnen.",
  "startupNotice.historyUnavailable": "Dein Diktatverlauf konnte nicht geöffnet werden ({{detail}}). Neue Diktate werden nicht im Verlauf gespeichert.",
  "startupNotice.settingsSetAside": "Deine Einstellungen konnten nicht gelesen werden, daher ist murmex mit den Standardeinstellungen gestartet.",
  "startupNotice.settingsPartlyReset": "Einige Einstellungen konnten nicht gelesen werden und wurden auf ihre Standardwerte zurückgesetzt ({{detail}}); alles andere wurde übernommen.",
  "startupNotice.folderUnusable": "murmex kann den Ordner {{path}} nicht verwenden ({{detail}}). Was dort abgelegt würde, wird nicht gespeichert.",
  "startupNotice.folderStandIn": "murmex kann den Ordner {{path}} nicht verwenden ({{detail}}). Bis zum Beenden verwendet es stattdessen {{standIn}}; was dort liegt, wird nicht gespeichert.",
  "startupNotice.hotkeyTaken": "Das Tastenkürzel {{hotkey}} ({{profile}}) wird von einem anderen Programm belegt, daher reagiert murmex nicht darauf. Wähle unter {{where}} ein anderes.",
  "startupNotice.keptAs": "Die alte Datei wurde als {{path}} aufbewahrt.",
  "startupNotice.notMoved": "Die alte Datei konnte nicht beiseitegelegt werden und blieb an ihrem Platz.",
  "startupNotice.dismiss": "Schließen",
} as Record<string, string>;
