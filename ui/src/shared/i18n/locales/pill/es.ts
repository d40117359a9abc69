export default {
  "pill.failure.cloudTimeout": "El servicio en la nube no respondió a tiempo. La grabación se guarda para reintentar en Historial.",
  "pill.failure.cloudConnectTimeout": "No se pudo conectar a tiempo con el servicio en la nube. La grabación se guarda para reintentar en Historial.",
  "pill.failure.cloudUnauthorized": "El servicio en la nube rechazó la clave de API. Revísala en Nube; la grabación se guarda en Historial.",
  "pill.failure.cloudForbidden": "La clave de API no tiene acceso a este servicio en la nube. Revisa sus permisos con el proveedor; la grabación se guarda en Historial.",
  "pill.failure.cloudDropped": "Se perdió la conexión con el servicio en la nube. La grabación se guarda para reintentar en Historial.",
  "pill.failure.noModel": "No hay ningún modelo de voz descargado. Descarga uno en Modelos y luego reintenta en Historial.",
  "pill.failure.noAudio": "El micrófono no ha enviado sonido. Revisa el dispositivo de entrada en Ajustes y vuelve a intentarlo.",
} as Record<string, string>;
