#include "commands/settings/provider_schema.h"

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "support/temp_dir.h"

namespace murmex {
namespace {

TEST(ProviderSchemaTest, CommandAnswerMatchesGolden) {
  commands::register_served_commands();
  commands::Result answer;
  commands::dispatch(nullptr, "get_cloud_provider_schemas", commands::Json::object(),
                     [&](commands::Result r) { answer = std::move(r); });
  ASSERT_TRUE(answer.has_value());
  auto golden = commands::Json::parse(test::read_file(MURMEX_TEST_DATA_DIR "/commands/cloud_provider_schemas.json"));
  // Compared as text: key order is part of the contract.
  EXPECT_EQ(answer->dump(2), golden.dump(2));
}

TEST(ProviderSchemaTest, LookupIsExact) {
  auto stt = provider_schema::stt_provider_schemas();
  ASSERT_NE(provider_schema::find(stt, "elevenlabs"), nullptr);
  EXPECT_EQ(provider_schema::find(stt, "ElevenLabs"), nullptr);
  EXPECT_EQ(provider_schema::find(provider_schema::polish_provider_schemas(), "elevenlabs"), nullptr);
  // An empty volcengine form is reported as missing its first required field.
  EXPECT_EQ(provider_schema::find(stt, "volcengine-streaming")->fields[0].name, "App ID");
}

}  // namespace
}  // namespace murmex
