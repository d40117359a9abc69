export default {
  "pill.failure.cloudTimeout": "클라우드 서비스가 제시간에 결과를 보내지 않았습니다. 녹음은 기록에 남아 있어 다시 시도할 수 있습니다.",
  "pill.failure.cloudConnectTimeout": "제시간에 클라우드 서비스에 연결하지 못했습니다. 녹음은 기록에 남아 있어 다시 시도할 수 있습니다.",
  "pill.failure.cloudUnauthorized": "클라우드 서비스가 API 키를 받아들이지 않았습니다. 클라우드에서 키를 확인하세요. 녹음은 기록에 남아 있습니다.",
  "pill.failure.cloudForbidden": "이 API 키에는 클라우드 서비스 접근 권한이 없습니다. 제공업체에서 권한을 확인하세요. 녹음은 기록에 남아 있습니다.",
  "pill.failure.cloudDropped": "클라우드 서비스와의 연결이 끊겼습니다. 녹음은 기록에 남아 있어 다시 시도할 수 있습니다.",
  "pill.failure.noModel": "다운로드된 음성 모델이 없습니다. 모델에서 하나를 다운로드한 뒤 기록에서 다시 시도하세요.",
  "pill.failure.noAudio": "마이크에서 소리가 들어오지 않았습니다. 설정에서 입력 장치를 확인한 뒤 다시 시도하세요.",
} as Record<string, string>;
