import type { TFunction } from "i18next";

// The names the Models and Cloud pages give what a dictation ran on.
const LOCAL_ENGINES: Record<string, string> = {
  sensevoice: "SenseVoice",
  whisper: "Whisper",
  "qwen3-asr": "Qwen3-ASR",
  ane: "Parakeet",
};

const CLOUD_PROVIDERS: Record<string, string> = {
  "volcengine-streaming": "Volcengine Streaming",
  "aliyun-stream": "Aliyun Realtime",
  elevenlabs: "ElevenLabs",
};

/** The engine of a history entry ("sensevoice", "cloud-elevenlabs", "unknown") as the interface names it. */
export function engineName(engine: string, t: TFunction): string {
  if (engine in LOCAL_ENGINES) return LOCAL_ENGINES[engine];
  if (engine === "cloud") return t("dashboard.cloud");
  if (engine === "unknown") return t("dashboard.engineUnknown");
  if (engine.startsWith("cloud-")) {
    const provider = engine.slice("cloud-".length);
    return CLOUD_PROVIDERS[provider] ?? provider;
  }
  return engine;
}
