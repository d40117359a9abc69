export default {
  "pill.failure.cloudTimeout": "云端服务未能及时返回结果。录音已保留，可在历史记录中重试。",
  "pill.failure.cloudConnectTimeout": "未能及时连接到云端服务。录音已保留，可在历史记录中重试。",
  "pill.failure.cloudUnauthorized": "云端服务未接受 API 密钥。请在“云服务”中检查密钥；录音已保留在历史记录中。",
  "pill.failure.cloudForbidden": "该 API 密钥无权使用此云端服务。请到服务商处检查其权限；录音已保留在历史记录中。",
  "pill.failure.cloudDropped": "与云端服务的连接已断开。录音已保留，可在历史记录中重试。",
  "pill.failure.noModel": "尚未下载语音模型。请在模型页面下载一个，然后在历史记录中重试。",
  "pill.failure.noAudio": "麦克风没有传来声音。请在设置中检查输入设备，然后重试。",
} as Record<string, string>;
