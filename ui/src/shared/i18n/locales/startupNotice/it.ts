export default {
  "startupNotice.historySetAside": "Non è stato possibile leggere la cronologia delle dettature, quindi murmex ha iniziato una nuova cronologia vuota.",
  "startupNotice.historyUnavailable": "Non è stato possibile aprire la cronologia delle dettature ({{detail}}). Le nuove dettature non vengono salvate nella cronologia.",
  "startupNotice.settingsSetAside": "Non è stato possibile leggere le impostazioni, quindi murmex si è avviato con le impostazioni predefinite.",
  "startupNotice.settingsPartlyReset": "Alcune impostazioni non sono state lette e sono tornate ai valori predefiniti ({{detail}}); tutto il resto è stato mantenuto.",
  "startupNotice.folderUnusable": "murmex non può usare la cartella {{path}} ({{detail}}). Ciò che vi conserverebbe non viene salvato.",
  "startupNotice.folderStandIn": "murmex non può usare la cartella {{path}} ({{detail}}). Fino alla chiusura usa al suo posto {{standIn}}; ciò che vi conserva non viene salvato.",
  "startupNotice.hotkeyTaken": "La scorciatoia {{hotkey}} ({{profile}}) è occupata da un altro programma, quindi murmex non vi reagisce. Scegline un'altra in {{where}}.",
  "startupNotice.keptAs": "Il vecchio file è stato conservato come {{path}}.",
  "startupNotice.notMoved": "Il vecchio file non è stato spostato ed è rimasto al suo posto.",
  "startupNotice.dismiss": "Chiudi",
} as Record<string, string>;
