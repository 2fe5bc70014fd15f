// The swap chain of the renderer's viewport window: a composition swap chain as the content of a
// composition visual on the window (the window's size followed by a scale transform), or a classic
// swap chain for the window.

#include "renderer/presentation_setup.h"

#include <atomic>
#include <iostream>
#include <stdexcept>
#include <string>

#include "gpu/failure.h"
#include "platform/environment.h"
#include "platform/system_libraries.h"
#include "platform/text.h"
#include "platform/ui_window_calls.h"
#include "renderer/renderer.h"

namespace {

std::atomic<std::int32_t> g_defaultPresentMode{0};

const char* variantName(std::int32_t variant) {
  switch (variant) {
    case 0: return "ignore";
    case 1: return "opacity";
    case 2: return "clip";
    default: return "premul";
  }
}

}  // namespace

void setDefaultPresentMode(std::int32_t mode) { g_defaultPresentMode.store(mode); }
std::int32_t defaultPresentMode() { return g_defaultPresentMode.load(); }

std::int32_t presentMode() {
  const std::string value = platform::environmentString("HALVANE_PRESENT_MODE", 32);
  if (value == "composition") return 1;
  if (value == "window") return 0;
  return g_defaultPresentMode.load();
}

void Renderer::createSwapChain(void* window) {
  // Until the renderer's own construction makes them, the swap chain brings its queue and fence, on
  // a device of their own when the renderer has none yet.
  if (!presentQueue) {
    ComPtr<ID3D12Device> owner = device;
    if (!owner) {
      throwIfFailed(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(owner.GetAddressOf())), "Device");
    }
    D3D12_COMMAND_QUEUE_DESC queueDesc{};
    queueDesc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    throwIfFailed(owner->CreateCommandQueue(&queueDesc, IID_PPV_ARGS(presentQueue.GetAddressOf())), "Present queue");
    if (!presentFence) {
      throwIfFailed(owner->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(presentFence.GetAddressOf())),
                    "Present fence");
    }
  }

  ComPtr<IDXGIFactory6> factory;
  throwIfFailed(CreateDXGIFactory1(IID_PPV_ARGS(factory.GetAddressOf())), "DXGI");
  DXGI_SWAP_CHAIN_DESC1 desc{};
  desc.Width = outputWidth();
  desc.Height = outputHeight();
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.Stereo = FALSE;
  desc.SampleDesc = {1, 0};
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = 2;
  desc.Scaling = DXGI_SCALING_STRETCH;
  desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  desc.AlphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
  desc.Flags = DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT;

  ComPtr<IDXGIFactory5> factory5;
  if (SUCCEEDED(factory->QueryInterface(IID_PPV_ARGS(factory5.GetAddressOf())))) {
    BOOL allowTearing = FALSE;
    if (SUCCEEDED(factory5->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING, &allowTearing, sizeof(allowTearing))) &&
        allowTearing) {
      tearingSupported = true;
      desc.Flags |= DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING;
    }
  }
  presentWindow = window;

  ComPtr<IDXGISwapChain1> chain;
  if (presentMode() == 1) {
    const platform::LibraryHandle library = platform::loadLibrary("dcomp.dll");
    void* entry = library ? platform::libraryEntryPoint(library, "DCompositionCreateDevice") : nullptr;
    if (entry == nullptr) throw std::runtime_error("dcomp.dll unavailable");
    const auto create = reinterpret_cast<DCompositionCreateDeviceFunction>(entry);
    ComPtr<IDCompositionDevice> dcompDevice;
    ComPtr<IDCompositionTarget> target;
    ComPtr<IDCompositionVisual> visual;
    throwIfFailed(create(nullptr, IID_PPV_ARGS(dcompDevice.GetAddressOf())), "DirectComposition device");
    throwIfFailed(dcompDevice->CreateTargetForHwnd(window, TRUE, target.GetAddressOf()), "DirectComposition target");
    throwIfFailed(dcompDevice->CreateVisual(visual.GetAddressOf()), "DirectComposition visual");

    if (const std::optional<std::string> variant = platform::environmentValue("HALVANE_PRESENT_VARIANT")) {
      const std::string v = platform::environmentString("HALVANE_PRESENT_VARIANT", 16);
      presentVariant = v == "opacity" ? 1 : (v == "clip" ? 2 : (v == "ignore" ? 0 : 3));
    }
    DXGI_SWAP_CHAIN_DESC1 composed = desc;
    composed.Scaling = DXGI_SCALING_STRETCH;
    composed.AlphaMode = presentVariant == 3 ? DXGI_ALPHA_MODE_PREMULTIPLIED : DXGI_ALPHA_MODE_IGNORE;
    composed.Flags = static_cast<UINT>(composed.Flags & ~static_cast<UINT>(DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING));
    throwIfFailed(factory->CreateSwapChainForComposition(presentQueue.Get(), &composed, nullptr, chain.GetAddressOf()),
                  "Composition swap chain");
    throwIfFailed(visual->SetContent(chain.Get()), "DirectComposition content");
    if (presentVariant == 1) {
      ComPtr<IDCompositionEffectGroup> group;
      throwIfFailed(dcompDevice->CreateEffectGroup(group.GetAddressOf()), "DirectComposition effect group");
      throwIfFailed(group->SetOpacity(0.999f), "DirectComposition opacity");
      throwIfFailed(visual->SetEffect(group.Get()), "DirectComposition effect");
    }
    throwIfFailed(target->SetRoot(visual.Get()), "DirectComposition root");
    compositionDevice = dcompDevice;
    compositionTarget = target;
    compositionVisual = visual;
    usesComposition = true;
    tearingSupported = false;
    std::cout << std::string("PRESENT MODE composition variant=") + variantName(presentVariant) + "\n" << std::flush;
  } else {
    throwIfFailed(factory->CreateSwapChainForHwnd(presentQueue.Get(), window, &desc, nullptr, nullptr, chain.GetAddressOf()),
                  "Swapchain");
    std::cout << "PRESENT MODE window\n" << std::flush;
  }
  throwIfFailed(chain->QueryInterface(IID_PPV_ARGS(swapChain.ReleaseAndGetAddressOf())), "Swapchain3");

  presentClientSize[0] = presentClientSize[1] = 0;
  presentOutputSize[0] = presentOutputSize[1] = 0;
  resizeSwapChain();

  presentStats = platform::environmentString("HALVANE_PRESENT_STATS", 32).rfind('1', 0) == 0;
  const platform::IntParse check = platform::parseIntPrefix(platform::environmentString("HALVANE_PRESENT_ALPHA_CHECK", 32));
  alphaCheckPeriod = check.status == platform::ParseStatus::invalid || check.value < 1 ? 0 : static_cast<std::int32_t>(check.value);

  ComPtr<IDXGISwapChain2> chain2;
  if (SUCCEEDED(swapChain->QueryInterface(IID_PPV_ARGS(chain2.GetAddressOf()))) &&
      SUCCEEDED(chain2->SetMaximumFrameLatency(1))) {
    frameLatencyHandle = chain2->GetFrameLatencyWaitableObject();
  }
  if (!usesComposition) (void)factory->MakeWindowAssociation(window, DXGI_MWA_NO_ALT_ENTER);
  for (UINT i = 0; i < 2; ++i) {
    throwIfFailed(swapChain->GetBuffer(i, IID_PPV_ARGS(backBuffers[i].ReleaseAndGetAddressOf())), "Backbuffer");
  }
}

bool Renderer::presentSizeChanged() const {
  if (!usesComposition || presentWindow == nullptr || !swapChain) return false;
  platform::ui::Rect client;
  if (!platform::ui::getClientRect(presentWindow, &client) || client.width() <= 0 || client.height() <= 0) return false;
  return client.width() != presentClientSize[0] || client.height() != presentClientSize[1] ||
         static_cast<std::int32_t>(outputWidth()) != presentOutputSize[0] ||
         static_cast<std::int32_t>(outputHeight()) != presentOutputSize[1];
}

void Renderer::resizeSwapChain() {
  if (!presentSizeChanged()) return;
  platform::ui::Rect client;
  platform::ui::getClientRect(presentWindow, &client);
  const std::int32_t outW = static_cast<std::int32_t>(outputWidth());
  const std::int32_t outH = static_cast<std::int32_t>(outputHeight());
  ComPtr<IDXGISwapChain2> chain2;
  if (FAILED(swapChain->QueryInterface(IID_PPV_ARGS(chain2.GetAddressOf())))) return;
  const bool first = presentClientSize[0] == 0 && presentOutputSize[0] == 0;
  presentClientSize[0] = client.width();
  presentClientSize[1] = client.height();
  presentOutputSize[0] = outW;
  presentOutputSize[1] = outH;
  float sx = 1.0f;
  float sy = 1.0f;
  if (client.width() >= 1 && client.height() >= 1 && outW >= 1 && outH >= 1) {
    sx = static_cast<float>(client.width()) / static_cast<float>(outW);
    sy = static_cast<float>(client.height()) / static_cast<float>(outH);
  }
  const DXGI_MATRIX_3X2_F matrix{sx, 0, 0, sy, 0, 0};
  if (FAILED(chain2->SetMatrixTransform(&matrix))) return;
  presentScale[0] = sx;
  presentScale[1] = sy;
  if (compositionVisual && compositionDevice) {
    if (presentVariant == 2) {
      const D2D_RECT_F clip{1.0f, 1.0f, static_cast<float>(client.width() - 1), static_cast<float>(client.height() - 1)};
      if (SUCCEEDED(compositionVisual->SetClip(clip))) (void)compositionDevice->Commit();
    } else if (first) {
      if (SUCCEEDED(compositionVisual->SetBitmapInterpolationMode(DCOMPOSITION_BITMAP_INTERPOLATION_MODE_LINEAR))) {
        (void)compositionDevice->Commit();
      }
    }
  }
}

void Renderer::refreshCompositionContent(std::int32_t level) {
  if (presentWindow == nullptr) return;
  // No frame-generation presenter presents from a thread of its own in this version, so there is
  // nothing to wait for before the content changes.
  if (usesComposition && compositionVisual && compositionDevice && swapChain) {
    if (level > 1 && SUCCEEDED(compositionVisual->SetContent(nullptr))) (void)compositionDevice->Commit();
    (void)compositionVisual->SetContent(swapChain.Get());
    (void)compositionDevice->Commit();
  }
  (void)platform::ui::redrawWindow(presentWindow, platform::ui::kRdwInvalidate | platform::ui::kRdwFrame);
  if (level > 1) {
    if (const auto root = platform::ui::getAncestor(presentWindow, platform::ui::kGaRoot)) {
      (void)platform::ui::setWindowPos(root, 0, 0, 0, 0,
                                       platform::ui::kSwpNoSize | platform::ui::kSwpNoMove | platform::ui::kSwpNoZOrder |
                                           platform::ui::kSwpNoOwnerZOrder | platform::ui::kSwpNoActivate |
                                           platform::ui::kSwpFrameChanged);
    }
  }
}
