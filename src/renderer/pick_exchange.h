#pragma once

// The pick exchange between the navigation code and the frame: the navigation code asks for the
// world point under the cursor; the frame maps the cursor to a render pixel, traces it and answers.
// Process-wide, used on the UI thread only.

#include <array>
#include <cstdint>

struct PickExchange {
  bool requested = false;
  std::int32_t windowWidth = 0;
  std::int32_t windowHeight = 0;
  std::int32_t cursorX = 0;
  std::int32_t cursorY = 0;
  std::uint64_t requestStamp = 0;
  std::uint32_t pixelX = 0;
  std::uint32_t pixelY = 0;
  bool hit = false;
  std::array<float, 3> position{};
  std::uint64_t resultStamp = 0;
};

PickExchange& pickExchange();
