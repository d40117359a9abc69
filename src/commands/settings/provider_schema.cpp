#include "commands/settings/provider_schema.h"

namespace murmex::provider_schema {

namespace {

constexpr ProviderFieldSchema kVolcengineFields[] = {
    {"App ID", "app_id", true, "", "1234567890", false},
    {"Access Token", "api_key", true, "", "xxxx.xxxx.xxxx", true},
    {"Base URL", "base_url", false, "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel_nostream",
     "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel_nostream", false},
};

constexpr ProviderFieldSchema kAliyunFields[] = {
    {"API Key", "api_key", true, "", "sk-xxxx.xxxx.xxxx", true},
    {"Base URL", "base_url", false, "wss://dashscope.aliyuncs.com/api-ws/v1/realtime",
     "wss://dashscope.aliyuncs.com/api-ws/v1/realtime", false},
    {"Model", "model", true, "qwen3-asr-flash-realtime", "qwen3-asr-flash-realtime", false},
};

constexpr ProviderFieldSchema kElevenLabsFields[] = {
    {"API Key", "api_key", true, "", "sk_xxxx.xxxx.xxxx", true},
    {"Base URL", "base_url", false, "wss://api.elevenlabs.io/v1/speech-to-text/realtime",
     "wss://api.elevenlabs.io/v1/speech-to-text/realtime", false},
};

constexpr ProviderFieldSchema kAnthropicFields[] = {
    {"API Key", "api_key", true, "", "sk-ant-xxxx.xxxx.xxxx", true},
    {"Base URL", "base_url", false, "https://api.anthropic.com/v1/messages", "https://api.anthropic.com/v1/messages",
     false},
    {"Model", "model", true, "", "claude-sonnet-4-20250514", false},
};

constexpr ProviderFieldSchema kOpenAiFields[] = {
    {"API Key", "api_key", true, "", "sk-xxxx.xxxx.xxxx", true},
    {"Base URL", "base_url", false, "https://api.openai.com/v1/chat/completions",
     "https://api.openai.com/v1/chat/completions", false},
    {"Model", "model", true, "", "gpt-4.1", false},
};

constexpr ProviderFieldSchema kCerebrasFields[] = {
    {"API Key", "api_key", true, "", "csk-xxxx.xxxx.xxxx", true},
    {"Base URL", "base_url", false, "https://api.cerebras.ai/v1/chat/completions",
     "https://api.cerebras.ai/v1/chat/completions", false},
    {"Model", "model", true, "gpt-oss-120b", "gpt-oss-120b", false},
};

constexpr ProviderFieldSchema kOpenRouterFields[] = {
    {"API Key", "api_key", true, "", "sk-or-v1-xxxx.xxxx.xxxx", true},
    {"Base URL", "base_url", false, "https://openrouter.ai/api/v1/chat/completions",
     "https://openrouter.ai/api/v1/chat/completions", false},
    {"Model", "model", true, "openai/gpt-oss-120b", "openai/gpt-oss-120b", false},
};

constexpr ProviderSchema kSttProviders[] = {
    {"volcengine-streaming", "Volcengine Streaming", kVolcengineFields},
    {"aliyun-stream", "Aliyun Realtime", kAliyunFields},
    {"elevenlabs", "ElevenLabs", kElevenLabsFields},
};

constexpr ProviderSchema kPolishProviders[] = {
    {"anthropic", "Anthropic", kAnthropicFields},
    {"openai", "OpenAI", kOpenAiFields},
    {"cerebras", "Cerebras", kCerebrasFields},
    {"openrouter", "OpenRouter", kOpenRouterFields},
};

Json table_json(std::span<const ProviderSchema> table) {
  Json out = Json::array();
  for (const auto& p : table) out.push_back(p.to_json());
  return out;
}

}  // namespace

Json ProviderFieldSchema::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["key"] = key;
  j["required"] = required;
  j["default_value"] = default_value;
  j["example"] = example;
  j["secret"] = secret;
  return j;
}

Json ProviderSchema::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  Json f = Json::array();
  for (const auto& field : fields) f.push_back(field.to_json());
  j["fields"] = std::move(f);
  return j;
}

Json CloudProviderSchemas::to_json() const {
  Json j = Json::object();
  j["stt"] = table_json(stt);
  j["polish"] = table_json(polish);
  return j;
}

std::span<const ProviderSchema> stt_provider_schemas() { return kSttProviders; }
std::span<const ProviderSchema> polish_provider_schemas() { return kPolishProviders; }
CloudProviderSchemas cloud_provider_schemas() { return {kSttProviders, kPolishProviders}; }

const ProviderSchema* find(std::span<const ProviderSchema> table, std::string_view id) {
  for (const auto& p : table)
    if (p.id == id) return &p;
  return nullptr;
}

}  // namespace murmex::provider_schema
