export default {
  "pill.failure.cloudTimeout": "O serviço na nuvem não respondeu a tempo. A gravação fica salva para tentar de novo em Histórico.",
  "pill.failure.cloudConnectTimeout": "Não foi possível conectar ao serviço na nuvem a tempo. A gravação fica salva para tentar de novo em Histórico.",
  "pill.failure.cloudUnauthorized": "O serviço na nuvem recusou a chave de API. Verifique-a em Nuvem; a gravação fica salva em Histórico.",
  "pill.failure.cloudForbidden": "A chave de API não tem acesso ao serviço na nuvem. Verifique as permissões com o provedor; a gravação fica salva em Histórico.",
  "pill.failure.cloudDropped": "A conexão com o serviço na nuvem caiu. A gravação fica salva para tentar de novo em Histórico.",
  "pill.failure.noModel": "Nenhum modelo de voz baixado. Baixe um em Modelos e depois tente de novo em Histórico.",
  "pill.failure.noAudio": "O microfone não enviou nenhum som. Verifique o dispositivo de entrada em Configurações e tente de novo.",
} as Record<string, string>;
