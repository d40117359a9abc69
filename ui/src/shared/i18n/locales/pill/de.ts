export default {
  "pill.failure.cloudTimeout": "Der Cloud-Dienst hat nicht rechtzeitig geantwortet. Die Aufnahme bleibt für einen neuen Versuch im Verlauf.",
  "pill.failure.cloudConnectTimeout": "Der Cloud-Dienst war nicht rechtzeitig erreichbar. Die Aufnahme bleibt für einen neuen Versuch im Verlauf.",
  "pill.failure.cloudUnauthorized": "Der Cloud-Dienst hat den API-Schlüssel nicht angenommen. Prüfe ihn unter Cloud; die Aufnahme bleibt im Verlauf.",
  "pill.failure.cloudForbidden": "Der API-Schlüssel hat keinen Zugriff auf diesen Cloud-Dienst. Prüfe seine Rechte beim Anbieter; die Aufnahme bleibt im Verlauf.",
  "pill.failure.cloudDropped": "Die Verbindung zum Cloud-Dienst ist abgebrochen. Die Aufnahme bleibt für einen neuen Versuch im Verlauf.",
  "pill.failure.noModel": "Kein Sprachmodell heruntergeladen. Lade eines unter Modelle herunter und versuche es dann im Verlauf erneut.",
  "pill.failure.noAudio": "Das Mikrofon hat keinen Ton geliefert. Prüfe das Eingabegerät in den Einstellungen und versuche es erneut.",
} as Record<string, string>;
