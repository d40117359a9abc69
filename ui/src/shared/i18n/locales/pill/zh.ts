export default {
  "pill.failure.cloudTimeout": "云端服务未能及时返回结果。录音已保留，可在历史记录中重试。",
  "pill.failure.cloudConnectTimeout": "未能及时连接到云端服务。录音已保留，可在历史记录中重试。",
  "pill.failure.cloudDropped": "与云端服务的连接已断开。录音已保留，可在历史记录中重试。",
  "pill.failure.noModel": "尚未下载语音模型。请在模型页面下载一个，然后在历史记录中重试。",
  "pill.failure.noAudio": "麦克风没有传来声音。请在设置中检查输入设备，然后重试。",
} as Record<string, string>;
