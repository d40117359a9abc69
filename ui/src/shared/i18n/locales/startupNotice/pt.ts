export default {
  "startupNotice.historySetAside": "Não foi possível ler seu histórico de ditados, por isso o murmex começou um histórico novo e vazio.",
  "startupNotice.historyUnavailable": "Não foi possível abrir seu histórico de ditados ({{detail}}). Os novos ditados não são salvos no histórico.",
  "startupNotice.settingsSetAside": "Não foi possível ler suas configurações, por isso o murmex iniciou com as configurações padrão.",
  "startupNotice.settingsPartlyReset": "Algumas configurações não puderam ser lidas e voltaram aos valores padrão ({{detail}}); todo o resto foi mantido.",
  "startupNotice.folderUnusable": "O murmex não pode usar a pasta {{path}} ({{detail}}). O que ele manteria lá não é salvo.",
  "startupNotice.folderStandIn": "O murmex não pode usar a pasta {{path}} ({{detail}}). Até ser fechado, ele usa {{standIn}} no lugar dela; o que ele guardar lá não é salvo.",
  "startupNotice.hotkeyTaken": "O atalho {{hotkey}} ({{profile}}) está ocupado por outro programa, por isso o murmex não reage a ele. Escolha outro em {{where}}.",
  "startupNotice.keptAs": "O arquivo antigo foi mantido como {{path}}.",
  "startupNotice.notMoved": "Não foi possível mover o arquivo antigo, que ficou no lugar.",
  "startupNotice.dismiss": "Fechar",
} as Record<string, string>;
