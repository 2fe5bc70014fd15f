/*
 * Checks that base64 encoding and decoding undo each other, and that decoding throws a JsonError
 * for text that is not in strict, padded form.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include "platform/json.h"

namespace base64_test {

namespace {

TEST(Base64, KnownVectorsRoundTrip) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(platform::encodeBase64(plain), encoded);
    EXPECT_EQ(platform::decodeBase64(encoded), plain);
  }
  std::string bytes;
  // Covers each byte value, zero and those above 127 included; 256 bytes leave one over after 85
  // groups of three.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  EXPECT_EQ(platform::decodeBase64(platform::encodeBase64(bytes)), bytes);
}

TEST(Base64, RefusesWhatIsNotBase64) {
  // "Zh==" has the right shape, but its unused low bits are not zero: the one byte "f" must be
  // written "Zg==".
  for (const char* text : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v\n", "Zm9-", "=Zg=", "Zg==Zg==", "Zm=v"}) {
    try {
      platform::decodeBase64(text);
      ADD_FAILURE() << text;
    } catch (const platform::JsonError& e) {
      EXPECT_EQ(e.hresult(), platform::kJsonInvalidArgument) << text;
    }
  }
}

}  // namespace

}  // namespace base64_test
