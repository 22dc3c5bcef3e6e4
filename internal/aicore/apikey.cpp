/*
 * Turns credential secrets into their stored form and back, and masks keys for display. Key and
 * salt come from the configuration at each call. Extra fields go through the same cipher as one
 * JSON object, and a failed decode always yields an empty value rather than an error.
 */
#include "internal/aicore/apikey.h"

#include "internal/config/config.h"
#include "internal/core/text.h"
#include "internal/crypto/crypto.h"

namespace navoq::aicore {
namespace {

// The same eight characters for every key from 1 to 15 code points, so the length of a short key
// is not shown either.
constexpr std::string_view kMask = "********";
// Keys shorter than this show no character of their own.
constexpr size_t kMaskRevealMinRunes = 16;
constexpr size_t kMaskRevealRunes = 4;

struct encryptSettings {
  std::string key;
  std::string salt;
};

// Read on every call, so a configuration replaced later is used from the next encode or decode on.
encryptSettings currentSettings() {
  const auto cfg = config::Get();
  return {cfg->Encryption.Key, cfg->Encryption.Salt};
}

bool isBlank(std::string_view s) { return core::TrimSpace(s).empty(); }

}  // namespace

core::Result<std::string> EncodeApiKey(std::string_view plain) {
  const encryptSettings s = currentSettings();
  return crypto::EncryptText(s.key, s.salt, plain);
}

std::string DecodeApiKey(std::string_view cipher_text) {
  // The blank check trims, but the text handed to the cipher is not trimmed.
  if (isBlank(cipher_text)) return {};
  const encryptSettings s = currentSettings();
  auto plain = crypto::DecryptText(s.key, s.salt, cipher_text);
  return plain ? std::move(*plain) : std::string();
}

core::Result<std::string> EncodeExtra(const ExtraFields& extra) {
  core::Json kept = core::Json::object();
  for (const auto& [key, value] : extra) {
    if (!isBlank(value)) kept[key] = value;
  }
  // With no entry left the cipher is never called, so cipher errors cannot occur here.
  if (kept.empty()) return std::string();
  return EncodeApiKey(core::WriteJSON(kept));
}

ExtraFields DecodeExtra(std::string_view cipher_text) {
  const std::string plain = DecodeApiKey(cipher_text);
  if (plain.empty()) return {};
  const core::Json j = core::ParseJSON(plain);
  if (!j.is_object()) return {};
  ExtraFields out;
  for (const auto& [key, value] : j.items()) {
    // A single non-string value discards the whole map.
    if (!value.is_string()) return {};
    out[key] = value.get<std::string>();
  }
  return out;
}

core::Json MaskApiKey(std::string_view key) {
  const std::string_view trimmed = core::TrimSpace(key);
  if (trimmed.empty()) return nullptr;
  const std::u32string runes = core::ToRunes(trimmed);
  if (runes.size() < kMaskRevealMinRunes) return std::string(kMask);
  const std::u32string_view all(runes);
  // For 17 code points, "abcdefghijklmnopq" becomes "abcd********nopq".
  return core::FromRunes(all.substr(0, kMaskRevealRunes)) + std::string(kMask) +
         core::FromRunes(all.substr(all.size() - kMaskRevealRunes));
}

}  // namespace navoq::aicore
