export default {
  "pill.failure.cloudTimeout": "Le service cloud n'a pas répondu à temps. L'enregistrement est conservé pour réessayer dans Historique.",
  "pill.failure.cloudConnectTimeout": "Impossible de joindre le service cloud à temps. L'enregistrement est conservé pour réessayer dans Historique.",
  "pill.failure.cloudUnauthorized": "Le service cloud a refusé la clé d'API. Vérifiez-la dans Cloud ; l'enregistrement est conservé dans Historique.",
  "pill.failure.cloudForbidden": "Accès refusé pour cette clé d'API. Vérifiez ses droits chez le fournisseur ; l'enregistrement reste dans Historique.",
  "pill.failure.cloudDropped": "Connexion au service cloud perdue. L'enregistrement est conservé pour réessayer dans Historique.",
  "pill.failure.noModel": "Aucun modèle vocal téléchargé. Téléchargez-en un dans Modèles, puis réessayez dans Historique.",
  "pill.failure.noAudio": "Le micro n'a transmis aucun son. Vérifiez le périphérique d'entrée dans les Réglages, puis réessayez.",
} as Record<string, string>;
