#pragma once

// The GPU pick between the navigation code and the frames: the navigation code asks for the world
// point under a pixel of the viewport; a frame maps that pixel to a render pixel, traces it and answers.
//
// Owner: the application keeps its request and the last answer it took with its gestures; it hands the
// request to the renderer with the frame request (FrameRequest::pick) and takes the renderer's answer
// (SelectionOutline::gpuPick) after each frame. Both are plain values used on the thread that draws.

#include <array>
#include <cstdint>

struct GpuPickRequest {
  bool pending = false;
  // The pixel in the viewport's client area, and the client area's size.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t clientWidth = 0;
  std::int32_t clientHeight = 0;
  // Each new request is the previous number plus 1, starting from 0.
  std::uint64_t number = 0;

  friend bool operator==(const GpuPickRequest&, const GpuPickRequest&) = default;
};

struct GpuPickResult {
  // The number of the last request a frame took (its pending flag is then cleared by the owner), and
  // of the last request answered.
  std::uint64_t taken = 0;
  std::uint64_t answered = 0;
  // The render pixel the last traced request mapped to.
  std::uint32_t pixelX = 0;
  std::uint32_t pixelY = 0;
  // A surface was found at a finite positive depth, at this world point.
  bool hit = false;
  std::array<float, 3> point{};
};
