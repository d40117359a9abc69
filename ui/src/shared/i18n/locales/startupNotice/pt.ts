export default {
  "startupNotice.historySetAside": "Não foi possível ler o seu histórico de ditados, por isso o murmex começou um histórico novo e vazio.",
  "startupNotice.historyUnavailable": "Não foi possível abrir o seu histórico de ditados ({{detail}}). Os novos ditados não são guardados no histórico.",
  "startupNotice.settingsSetAside": "Não foi possível ler as suas definições, por isso o murmex iniciou com as definições predefinidas.",
  "startupNotice.settingsPartlyReset": "Algumas definições não puderam ser lidas e voltaram aos valores predefinidos ({{detail}}); todo o resto foi mantido.",
  "startupNotice.folderUnusable": "O murmex não consegue usar a pasta {{path}} ({{detail}}). O que guardaria lá não é guardado.",
  "startupNotice.folderStandIn": "O murmex não consegue usar a pasta {{path}} ({{detail}}). Até ser fechado, usa {{standIn}} no seu lugar; o que guardar lá não é guardado.",
  "startupNotice.hotkeyTaken": "O atalho {{hotkey}} ({{profile}}) está ocupado por outro programa, por isso o murmex não reage a ele. Escolha outro em {{where}}.",
  "startupNotice.keptAs": "O ficheiro antigo foi guardado como {{path}}.",
  "startupNotice.notMoved": "Não foi possível pôr de lado o ficheiro antigo, que ficou no seu lugar.",
  "startupNotice.dismiss": "Fechar",
} as Record<string, string>;
