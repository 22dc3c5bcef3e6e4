/*
 * Tests model discovery against a loopback provider fake. It covers reading the context window
 * from listing metadata, merging listed ids with the entry's presets, and how
 * discoverProviderModels falls back to the presets with a warning. The fallback cases are an empty
 * listing, a status error, malformed JSON, a refused connection, the time bound, a cancelled
 * context, an entry without a listing, and Gemini without a key. Each test builds its own entry
 * and fake, so nothing carries over between tests.
 */
#include "internal/aisvc/model_discovery.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/aisvc/catalog.h"
#include "internal/testing/provider_fake.h"

namespace navoq::aisvc {
namespace {

using namespace std::chrono_literals;
using core::Json;
using Fake = ::navoq::testing::ProviderFake;

// The cases trace the search order. "12.5" is text but not an integer, so context_window gives 0
// and limits.max_input_tokens supplies 4096. "-5" gives 0, and "1e3" is not a base-10 integer, so
// the nested contextLength gives 0 as well. A top-level 5 beats a nested 9.
TEST(ModelDiscoveryTest, ContextWindowFromListingMetadata) {
  struct Case {
    const char* metadata;
    int64_t want;
  } cases[] = {
      {R"({"context_length": "131072"})", 131072},
      {R"({"context_length": 0, "max_model_len": 32768})", 32768},
      {R"({"top_provider": {"context_length": 200000}})", 200000},
      {R"({"context_length": 8192.9})", 8192},
      {R"({"inputTokenLimit": 1048576})", 1048576},
      {R"({"context_window": "12.5", "limits": {"max_input_tokens": 4096}})", 4096},
      {R"({"context_window": "-5", "info": {"contextLength": "1e3"}})", 0},
      {R"({"metadata": "not an object", "contextWindow": true})", 0},
      {R"({"max_context_tokens": 5, "top_provider": {"context_length": 9}})", 5},
      {R"({})", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remoteContextWindow(Json::parse(c.metadata)), c.want) << c.metadata;
  }
  // The surrounding spaces of " 42 " do not stop the text from being read as 42. Negatives and
  // null both give 0.
  EXPECT_EQ(positiveInt64(Json(" 42 ")), 42);
  EXPECT_EQ(positiveInt64(Json(-3)), 0);
  EXPECT_EQ(positiveInt64(Json(nullptr)), 0);
}

// The entry has two presets: a language preset with a label and a 64000 window, and an embedding
// preset with neither. Listing "openai" makes discovery ask the fake's /v1/models.
aicore::ProviderDef testEntry() {
  aicore::ProviderDef def;
  def.Key = "openai";
  def.Name = "测试供应商";
  def.Listing = "openai";
  def.Models = {{"gpt-preset", "LANGUAGE", "预置对话", 64000, {}},
                {"embed-preset", "EMBEDDING", std::nullopt, std::nullopt, {}}};
  return def;
}

TEST(ModelDiscoveryTest, MergeKeepsListingOrderThenMissingPresets) {
  aicore::ProviderDef def = testEntry();
  // Seven listed entries give five merged ones. " gpt-x " and "gpt-x" are one id after trimming,
  // and the first copy's window of 0 leaves the guessed 128000 rather than the repeat's 9999. "  "
  // and "" are dropped. embed-preset, which the listing lacked, is appended last.
  std::vector<remoteModel> listed = {{" gpt-x ", 0}, {"gpt-x", 9999}, {"  ", 10}, {"gpt-preset", 0},
                                     {"bge-m3", 0},  {"claude-z", 1}, {"", 5}};
  auto merged = mergeWithPresets(def, listed, toPresetModels(def));
  ASSERT_EQ(merged.size(), 5u);
  // Trimmed, first appearance wins.
  EXPECT_EQ(merged[0].ID, "gpt-x");
  EXPECT_EQ(merged[0].Kind, "LANGUAGE");
  EXPECT_EQ(merged[0].ContextWindow, 128000);
  EXPECT_FALSE(merged[0].Preset);
  // A listed id that is a preset: its kind, label and window, but listed.
  EXPECT_EQ(merged[1].ID, "gpt-preset");
  EXPECT_EQ(merged[1].Label, "预置对话");
  EXPECT_EQ(merged[1].ContextWindow, 64000);
  EXPECT_FALSE(merged[1].Preset);
  EXPECT_EQ(merged[2].ID, "bge-m3");
  // bge-m3 has no preset, so its kind is guessed from the id.
  EXPECT_EQ(merged[2].Kind, "EMBEDDING");
  EXPECT_EQ(merged[2].Label, std::nullopt);
  // A listed window of 1 or more wins over the guess.
  EXPECT_EQ(merged[3].ID, "claude-z");
  EXPECT_EQ(merged[3].ContextWindow, 1);
  // The preset the listing lacked follows, unchanged.
  EXPECT_EQ(merged[4].ID, "embed-preset");
  EXPECT_TRUE(merged[4].Preset);
  // The catalogue gave embed-preset no window, so toPresetModels fills in the guessed one.
  EXPECT_EQ(merged[4].ContextWindow, GuessContextWindow("embed-preset"));
}

TEST(ModelDiscoveryTest, ListingFallsBackToPresetsWithAWarning) {
  aicore::ProviderDef def = testEntry();
  struct Case {
    const char* name;
    std::optional<navoq::testing::FakeReply> reply;
    std::string warning;
  };
  navoq::testing::FakeReply garbage;
  garbage.body = "not json";
  // Each warning is the failure's own text followed by the fallback suffix. An empty listing
  // counts as a failure, so it also yields only the two presets.
  std::vector<Case> cases = {
      {"empty", Fake::Models({}), "接口返回的模型列表为空，已回退到内置模型清单。"},
      {"status", Fake::Error(401, "bad key"), "模型调用失败(401)：bad key，已回退到内置模型清单。"},
      {"garbage", garbage,
       "模型响应不完整或格式无效: invalid JSON in model list，已回退到内置模型清单。"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake;
    fake.Push("/v1/models", *c.reply);
    auto found = discoverProviderModels(core::Context::Background(), def, fake.BaseURL(), "k", {});
    EXPECT_FALSE(found.fetched);
    EXPECT_EQ(found.warning, c.warning);
    ASSERT_EQ(found.models.size(), 2u);
    EXPECT_TRUE(found.models[0].Preset);
    EXPECT_EQ(found.models[0].ID, "gpt-preset");
  }
  // Nobody listening: the connection failure's own text.
  auto refused =
      discoverProviderModels(core::Context::Background(), def, "http://127.0.0.1:1/v1", "k", {});
  EXPECT_FALSE(refused.fetched);
  ASSERT_TRUE(refused.warning);
  EXPECT_TRUE(refused.warning->starts_with("模型连接失败: ")) << *refused.warning;
  EXPECT_TRUE(refused.warning->ends_with("，已回退到内置模型清单。")) << *refused.warning;
}

// The gate holds the fake's reply until release is set. Discovery therefore hits its 150 ms bound
// first. Release is set only after discovery returns, and the waiting handler is then woken so the
// fake is not left blocked.
TEST(ModelDiscoveryTest, ASlowServiceRunsIntoTheBound) {
  aicore::ProviderDef def = testEntry();
  Fake fake;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  navoq::testing::FakeReply slow = Fake::Models({"late-model"});
  slow.gate = [&](size_t) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  fake.Push("/v1/models", slow);
  // The bound is the listing's own (15 s in service); a short one stands in for it here.
  auto found =
      discoverProviderModels(core::Context::Background(), def, fake.BaseURL(), "k", {}, 150ms);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_FALSE(found.fetched);
  EXPECT_EQ(found.warning, "拉取模型列表超时，已回退到内置模型清单。");
  EXPECT_EQ(found.models.size(), 2u);
  EXPECT_EQ(kModelListingTimeout, 15s);

  // A cancelled request reads the same.
  auto [cancelled, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto gone = discoverProviderModels(cancelled, def, fake.BaseURL(), "k", {});
  EXPECT_EQ(gone.warning, "拉取模型列表超时，已回退到内置模型清单。");
}

TEST(ModelDiscoveryTest, EntriesWithoutListingAndGeminiWithoutKeyNeverFail) {
  Fake fake;
  aicore::ProviderDef none = testEntry();
  none.Listing = "none";
  // Listing "none" gives no listing, and the warning names the entry by its Name.
  auto found = discoverProviderModels(core::Context::Background(), none, fake.BaseURL(), "k", {});
  EXPECT_FALSE(found.fetched);
  EXPECT_EQ(found.warning,
            "测试供应商 没有公开的模型列表接口，已列出内置模型，可直接勾选或手动添加。");
  EXPECT_EQ(found.models.size(), 2u);

  const ProviderDef* google = FindProvider(Json("google"));
  ASSERT_NE(google, nullptr);
  auto keyless =
      discoverProviderModels(core::Context::Background(), *google, fake.GeminiBaseURL(), "", {});
  EXPECT_EQ(keyless.warning, "Gemini 服务缺少 API 密钥，已回退到内置模型清单。");
  // A missing Gemini key ends discovery before any request reaches the fake.
  EXPECT_TRUE(fake.Requests().empty());

  // A listing through the Gemini API merges like any other.
  fake.Push("/v1beta/models", Fake::GeminiModelsPage({{"models/gemini-2.5-flash", 1048576}}));
  auto listed =
      discoverProviderModels(core::Context::Background(), *google, fake.GeminiBaseURL(), "g", {});
  EXPECT_TRUE(listed.fetched);
  ASSERT_FALSE(listed.models.empty());
  // The Gemini listing's "models/" prefix is gone from the id, and its listed window is kept.
  EXPECT_EQ(listed.models[0].ID, "gemini-2.5-flash");
  EXPECT_EQ(listed.models[0].ContextWindow, 1048576);
  EXPECT_FALSE(listed.models[0].Preset);
}

}  // namespace
}  // namespace navoq::aisvc
