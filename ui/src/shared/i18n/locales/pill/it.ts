export default {
  "pill.failure.cloudTimeout": "Il servizio cloud non ha risposto in tempo. La registrazione resta in Cronologia per riprovare.",
  "pill.failure.cloudConnectTimeout": "Impossibile connettersi in tempo al servizio cloud. La registrazione resta in Cronologia per riprovare.",
  "pill.failure.cloudDropped": "Connessione al servizio cloud persa. La registrazione resta in Cronologia per riprovare.",
  "pill.failure.noModel": "Nessun modello vocale scaricato. Scaricane uno in Modelli, poi riprova in Cronologia.",
  "pill.failure.noAudio": "Il microfono non ha trasmesso alcun suono. Controlla il dispositivo di ingresso nelle Impostazioni e riprova.",
} as Record<string, string>;
