export default {
  "permissions.linux.microphone": "Linux: nenhum dispositivo de entrada de áudio pôde ser aberto. Conecte um microfone e verifique se o servidor de som o lista como entrada (pactl list short sources).",
  "permissions.linux.accessibility": "Linux: digitar e o atalho precisam de uma sessão X11 (Xorg) com as extensões XTEST e XInput2. Entre com uma sessão “Xorg” ou “X11”; o Wayland ainda não é suportado.",
  "permissions.linux.screenRecording": "Linux: ler a janela ativa precisa de uma sessão X11 (Xorg); sessões Wayland ainda não são suportadas.",
  "permissions.linux.checkAgain": "Verificar novamente",
  "permissions.applyFailed": "Não foi possível abrir as configurações: {{error}}",
} as Record<string, string>;
