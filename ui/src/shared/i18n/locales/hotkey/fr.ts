export default {
  "hotkey.shortcut": "Raccourci",
  "hotkey.triggerDesc.hold": "Maintenez les touches pendant que vous parlez ; relâchez pour terminer",
  "hotkey.triggerDesc.toggle": "Appuyez une fois pour commencer, une seconde fois pour terminer",
  "hotkey.triggerDesc.double_tap": "Appuyez deux fois rapidement pour commencer, puis à nouveau deux fois rapidement pour terminer",
  "hotkey.autoRefine": "Reformulation automatique",
  "hotkey.autoRefineDesc": "Reformuler chaque dictée avant sa saisie",
  "hotkey.profile.customDesc": "Un second raccourci avec son propre mode de déclenchement",
  "hotkey.custom.create": "Créer un profil personnalisé",
  "hotkey.custom.delete": "Supprimer",
  "hotkey.capture.pressCombination": "Appuyez sur une combinaison de touches... (Échap pour annuler)",
  "hotkey.capture.unable": "Impossible d'enregistrer le raccourci",
} as Record<string, string>;
