export default {
  "pill.failure.cloudTimeout": "Il servizio cloud non ha risposto in tempo. La registrazione resta in Cronologia per riprovare.",
  "pill.failure.cloudConnectTimeout": "Impossibile connettersi in tempo al servizio cloud. La registrazione resta in Cronologia per riprovare.",
  "pill.failure.cloudUnauthorized": "Il servizio cloud ha rifiutato la chiave API. Controllala in Cloud; la registrazione resta in Cronologia.",
  "pill.failure.cloudForbidden": "La chiave API non ha accesso a questo servizio cloud. Controllane i permessi presso il fornitore; la registrazione resta in Cronologia.",
  "pill.failure.cloudDropped": "Connessione al servizio cloud persa. La registrazione resta in Cronologia per riprovare.",
  "pill.failure.noModel": "Nessun modello vocale scaricato. Scaricane uno in Modelli, poi riprova in Cronologia.",
  "pill.failure.noAudio": "Il microfono non ha trasmesso alcun suono. Controlla il dispositivo di ingresso nelle Impostazioni e riprova.",
} as Record<string, string>;
