export default {
  "startupNotice.historySetAside": "Votre historique de dictées n'a pas pu être lu : murmex a commencé un nouvel historique vide.",
  "startupNotice.historyUnavailable": "Votre historique de dictées n'a pas pu être ouvert ({{detail}}). Les nouvelles dictées ne sont pas enregistrées dans l'historique.",
  "startupNotice.settingsSetAside": "Vos réglages n'ont pas pu être lus : murmex a démarré avec ses réglages par défaut.",
  "startupNotice.settingsPartlyReset": "Certains réglages n'ont pas pu être lus et ont repris leur valeur par défaut ({{detail}}) ; tout le reste a été conservé.",
  "startupNotice.folderUnusable": "murmex ne peut pas utiliser le dossier {{path}} ({{detail}}). Ce qu'il y conserverait n'est pas enregistré.",
  "startupNotice.folderStandIn": "murmex ne peut pas utiliser le dossier {{path}} ({{detail}}). Jusqu'à sa fermeture, il utilise {{standIn}} à la place ; ce qu'il y conserve n'est pas enregistré.",
  "startupNotice.hotkeyTaken": "Le raccourci {{hotkey}} ({{profile}}) est pris par un autre programme, murmex n'y réagit donc pas. Choisissez-en un autre dans {{where}}.",
  "startupNotice.keptAs": "L'ancien fichier a été conservé sous {{path}}.",
  "startupNotice.notMoved": "L'ancien fichier n'a pas pu être mis de côté et est resté en place.",
  "startupNotice.dismiss": "Fermer",
} as Record<string, string>;
