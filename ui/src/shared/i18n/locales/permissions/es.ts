export default {
  "permissions.linux.microphone": "Linux: no se pudo abrir ningún dispositivo de entrada de audio. Conecta un micrófono y comprueba que el servidor de sonido lo muestra como entrada (pactl list short sources).",
  "permissions.linux.accessibility": "Linux: escribir y el atajo necesitan una sesión X11 (Xorg) con las extensiones XTEST y XInput2. Inicia una sesión «Xorg» o «X11»; Wayland aún no es compatible.",
  "permissions.linux.screenRecording": "Linux: leer la ventana activa necesita una sesión X11 (Xorg); las sesiones Wayland aún no son compatibles.",
  "permissions.linux.checkAgain": "Comprobar de nuevo",
  "permissions.applyFailed": "No se pudo abrir la configuración: {{error}}",
} as Record<string, string>;
