#pragma once
// Form descriptions of the cloud speech and polish providers: the web UI builds
// its provider forms from them and the connection checks validate against them.
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace murmex::provider_schema {

using Json = nlohmann::ordered_json;

struct ProviderFieldSchema {
  std::string_view name;  // label, also used in "Missing required field: " messages
  std::string_view key;   // field of the provider config: app_id, api_key, base_url, model
  bool required;
  std::string_view default_value;  // "" when none
  std::string_view example;
  bool secret;
  Json to_json() const;
};

struct ProviderSchema {
  std::string_view id;
  std::string_view name;
  std::span<const ProviderFieldSchema> fields;
  Json to_json() const;
};

struct CloudProviderSchemas {
  std::span<const ProviderSchema> stt;
  std::span<const ProviderSchema> polish;
  Json to_json() const;
};

// Speech providers, in display order.
std::span<const ProviderSchema> stt_provider_schemas();
// Polish providers, in display order.
std::span<const ProviderSchema> polish_provider_schemas();
CloudProviderSchemas cloud_provider_schemas();

// The schema whose id equals `id` exactly, or null.
const ProviderSchema* find(std::span<const ProviderSchema> table, std::string_view id);

}  // namespace murmex::provider_schema
