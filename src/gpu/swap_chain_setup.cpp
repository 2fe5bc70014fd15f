// The renderer's swap chain, window path only: two flip-model back buffers at the output size on the
// present queue, with a frame-latency handle of latency 1.

#include "gpu/failure.h"
#include "platform/d3d12/dxgi_swap_chain.h"
#include "platform/log_line.h"
#include "renderer/renderer.h"

// Describes a chain of the renderer's size, creates it for the window on the present queue, then
// stores the latency handle and the back buffers in the renderer. A failed call inside
// throwIfFailed ends the setup there.
void Renderer::createSwapChain(void* window) {
  ComPtr<IDXGIFactory6> factory;
  throwIfFailed(CreateDXGIFactory1(IID_PPV_ARGS(factory.GetAddressOf())), "DXGI");
  DXGI_SWAP_CHAIN_DESC1 desc{};
  desc.Width = width();
  desc.Height = height();
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.Stereo = FALSE;
  desc.SampleDesc = {1, 0};
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = 2;
  desc.Scaling = DXGI_SCALING_STRETCH;
  desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  desc.AlphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
  desc.Flags = DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT;
  presentWindow = window;
  const HWND hwnd = static_cast<HWND>(window);
  ComPtr<IDXGISwapChain1> chain;
  throwIfFailed(factory->CreateSwapChainForHwnd(presentQueue.Get(), hwnd, &desc, nullptr, nullptr, chain.GetAddressOf()),
                "Swapchain");
  platform::writeLogLine("PRESENT MODE window");
  throwIfFailed(chain.As(&swapChain), "Swapchain3");
  // This call is valid only on a chain created with the waitable-object flag set above; if it
  // fails, the handle keeps its earlier value.
  if (SUCCEEDED(swapChain->SetMaximumFrameLatency(1))) frameLatencyHandle = swapChain->GetFrameLatencyWaitableObject();
  // Stops DXGI from switching to full screen on Alt+Enter.
  factory->MakeWindowAssociation(hwnd, DXGI_MWA_NO_ALT_ENTER);
  // The bound must match BufferCount.
  for (UINT i = 0; i < 2; ++i) {
    throwIfFailed(swapChain->GetBuffer(i, IID_PPV_ARGS(backBuffers[i].ReleaseAndGetAddressOf())), "Backbuffer");
  }
}
