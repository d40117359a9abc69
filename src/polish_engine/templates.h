#pragma once
// The six built-in polish templates (style prompts for the language model)
// and the two other fixed prompts of polishing.
#include <optional>
#include <string_view>
#include <vector>

namespace murmex {

struct PolishTemplate {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view system_prompt;
};

// The listing form: the prompt is read by id.
struct PolishTemplateInfo {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  bool operator==(const PolishTemplateInfo&) const = default;
};

// The settings' default polish prompt and the last fallback of a dictation.
extern const std::string_view DEFAULT_POLISH_PROMPT;
// Opens the system prompt of every cloud request; the template follows it.
extern const std::string_view CLOUD_CORE_PROMPT;

// Exact, case-sensitive match on the id.
std::optional<PolishTemplate> get_template_by_id(std::string_view id);
// The six built-ins in their fixed order ("filler" first, "agent" last).
std::vector<PolishTemplateInfo> get_all_templates();

}  // namespace murmex
