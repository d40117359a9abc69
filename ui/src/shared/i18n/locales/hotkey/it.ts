export default {
  "hotkey.shortcut": "Scorciatoia",
  "hotkey.triggerDesc.hold": "Tieni premuti i tasti mentre parli; rilascia per terminare",
  "hotkey.triggerDesc.toggle": "Premi una volta per iniziare, di nuovo per terminare",
  "hotkey.triggerDesc.double_tap": "Tocca due volte rapidamente per iniziare e di nuovo due volte rapidamente per terminare",
  "hotkey.autoRefine": "Rifinitura automatica",
  "hotkey.autoRefineDesc": "Rifinisci ogni dettatura prima di digitarla",
  "hotkey.profile.customDesc": "Una seconda scorciatoia con la propria modalità di attivazione",
  "hotkey.custom.create": "Crea profilo personalizzato",
  "hotkey.custom.delete": "Elimina",
  "hotkey.capture.pressCombination": "Premi una combinazione di tasti... (ESC per annullare)",
  "hotkey.capture.unable": "Impossibile acquisire la scorciatoia",
} as Record<string, string>;
