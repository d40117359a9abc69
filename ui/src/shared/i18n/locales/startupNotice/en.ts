// Start-up notices: damaged files set aside, unusable folders.
export default {
  "startupNotice.historySetAside": "Your dictation history could not be read, so murmex started a new, empty history.",
  "startupNotice.historyUnavailable": "Your dictation history could not be opened ({{detail}}). New dictations are not saved to the history.",
  "startupNotice.settingsSetAside": "Your settings could not be read, so murmex started with its default settings.",
  "startupNotice.settingsPartlyReset": "Some of your settings could not be read and were reset to their defaults ({{detail}}); everything else was kept.",
  "startupNotice.folderUnusable": "murmex cannot use the folder {{path}} ({{detail}}). What it would keep there is not saved.",
  "startupNotice.folderStandIn": "murmex cannot use the folder {{path}} ({{detail}}). It uses {{standIn}} in its place until it quits; nothing kept there is saved.",
  "startupNotice.hotkeyTaken": "The shortcut {{hotkey}} ({{profile}}) is held by another program, so murmex does not react to it. Choose another one under {{where}}.",
  "startupNotice.keptAs": "The old file was kept as {{path}}.",
  "startupNotice.notMoved": "The old file could not be moved aside and was left in place.",
  "startupNotice.dismiss": "Dismiss",
} as Record<string, string>;
