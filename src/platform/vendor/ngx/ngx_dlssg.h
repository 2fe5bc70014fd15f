#pragma once

// DLSS Frame Generation on our NGX runtime (see ngx.h): the caller's own parameter blocks, the values of
// one evaluation and the routine that sets them and evaluates.
//
// A frame-generation feature is created from "Width" and "Height" (the presented image),
// "DLSSG.BackbufferFormat", "DLSSG.InternalWidth" and "DLSSG.InternalHeight" (the render size of depth
// and motion vectors) and "DLSSG.DynamicResolution". Each evaluation writes the in-between image of index
// "DLSSG.MultiFrameIndex" of "DLSSG.MultiFrameCount" at t = index / (count + 1) between the previous
// real image the feature kept and "DLSSG.Backbuffer": a backward warp along "DLSSG.MVecs" (render
// pixels after "DLSSG.MvecScaleX/Y", the previous position minus this one, scaled to the output), both
// neighbours sampled, occlusion settled by the linear depth of "DLSSG.Depth" ("DLSSG.CameraNear/Far",
// "DLSSG.DepthInverted"); on "DLSSG.Reset" (or without a previous image) the image itself. The call with
// the last index keeps the image, depth and motion as the previous real image. The inputs must be
// readable by compute work; the output is written as an unordered-access image.

#include <cstdint>
#include <string>

#include "platform/vendor/ngx/ngx.h"

// A new empty parameter block of the caller's own, freed by NVSDK_NGX_D3D12_DestroyParameters.
NVSDK_NGX_Result NVSDK_NGX_D3D12_AllocateParameters(NVSDK_NGX_Parameter** parameters);

struct NVSDK_NGX_DLSSG_Opt_Eval_Params {
  float cameraViewToClip[4][4]{};
  float clipToCameraView[4][4]{};
  float clipToLensClip[4][4]{};
  float clipToPrevClip[4][4]{};
  float prevClipToClip[4][4]{};
  float mvecScale[2]{};
  float jitterOffset[2]{};
  float cameraPinholeOffset[2]{};
  float cameraPos[3]{};
  float cameraUp[3]{};
  float cameraRight[3]{};
  float cameraFwd[3]{};
  float cameraNear = 0.0f, cameraFar = 0.0f, cameraFOV = 0.0f, cameraAspectRatio = 0.0f;
  bool colorBuffersHDR = false;
  bool depthInverted = false;
  bool cameraMotionIncluded = false;
  bool reset = false;
  bool automodeOverrideReset = false;
  bool notRenderingGameFrames = false;
  bool orthoProjection = false;
  float motionVectorsInvalidValue = 0.0f;
  bool motionVectorsDilated = false;
  bool menuDetectionEnabled = false;
  std::uint32_t multiFrameCount = 1;
  std::uint32_t multiFrameIndex = 1;
  float minRelativeLinearDepthObjectSeparation = 0.0f;
  NVSDK_NGX_Coordinates mvecsSubrectBase, depthSubrectBase, backbufferSubrectBase, outputInterpolatedSubrectBase;
  NVSDK_NGX_Dimensions mvecsSubrectSize, depthSubrectSize, backbufferSubrectSize, outputInterpolatedSubrectSize;
  bool bidirectionalDistortionFieldIsLowPrecision = false;
  float bidirectionalDistortionFieldBias = 0.0f, bidirectionalDistortionFieldScale = 0.0f;
};

struct NVSDK_NGX_D3D12_DLSSG_Eval_Params {
  ID3D12Resource* pBackbuffer = nullptr;
  ID3D12Resource* pDepth = nullptr;
  ID3D12Resource* pMVecs = nullptr;
  ID3D12Resource* pHudless = nullptr;
  ID3D12Resource* pUI = nullptr;
  ID3D12Resource* pUIAlpha = nullptr;
  ID3D12Resource* pBidirectionalDistortionField = nullptr;
  ID3D12Resource* pOutputInterpFrame = nullptr;
  ID3D12Resource* pOutputRealFrame = nullptr;
  ID3D12Resource* pOutputDisableInterpolation = nullptr;
};

inline void NGX_DLSSG_SET_MATRIX(NVSDK_NGX_Parameter* p, const char* name, const float (&m)[4][4]) {
  p->SetVoidPointer(name, const_cast<float*>(&m[0][0]));
}

inline NVSDK_NGX_Result NGX_D3D12_EVALUATE_DLSSG(ID3D12GraphicsCommandList* list, NVSDK_NGX_Handle* handle,
                                                 NVSDK_NGX_Parameter* p, const NVSDK_NGX_D3D12_DLSSG_Eval_Params* e,
                                                 const NVSDK_NGX_DLSSG_Opt_Eval_Params* o) {
  if (!p || !e || !o) return NVSDK_NGX_Result_FAIL_InvalidParameter;
  p->SetD3d12Resource("DLSSG.Backbuffer", e->pBackbuffer);
  p->SetD3d12Resource("DLSSG.Depth", e->pDepth);
  p->SetD3d12Resource("DLSSG.MVecs", e->pMVecs);
  p->SetD3d12Resource("DLSSG.HUDLess", e->pHudless);
  p->SetD3d12Resource("DLSSG.UI", e->pUI);
  p->SetD3d12Resource("DLSSG.UIAlpha", e->pUIAlpha);
  p->SetD3d12Resource("DLSSG.BidirectionalDistortionField", e->pBidirectionalDistortionField);
  p->SetD3d12Resource("DLSSG.OutputInterpolated", e->pOutputInterpFrame);
  p->SetD3d12Resource("DLSSG.OutputReal", e->pOutputRealFrame);
  p->SetD3d12Resource("DLSSG.OutputDisableInterpolation", e->pOutputDisableInterpolation);
  p->SetUI("DLSSG.MultiFrameCount", o->multiFrameCount);
  p->SetUI("DLSSG.MultiFrameIndex", o->multiFrameIndex);
  NGX_DLSSG_SET_MATRIX(p, "DLSSG.CameraViewToClip", o->cameraViewToClip);
  NGX_DLSSG_SET_MATRIX(p, "DLSSG.ClipToCameraView", o->clipToCameraView);
  NGX_DLSSG_SET_MATRIX(p, "DLSSG.ClipToLensClip", o->clipToLensClip);
  NGX_DLSSG_SET_MATRIX(p, "DLSSG.ClipToPrevClip", o->clipToPrevClip);
  NGX_DLSSG_SET_MATRIX(p, "DLSSG.PrevClipToClip", o->prevClipToClip);
  p->SetF("DLSSG.JitterOffsetX", o->jitterOffset[0]);
  p->SetF("DLSSG.JitterOffsetY", o->jitterOffset[1]);
  p->SetF("DLSSG.MvecScaleX", o->mvecScale[0]);
  p->SetF("DLSSG.MvecScaleY", o->mvecScale[1]);
  p->SetF("DLSSG.CameraPinholeOffsetX", o->cameraPinholeOffset[0]);
  p->SetF("DLSSG.CameraPinholeOffsetY", o->cameraPinholeOffset[1]);
  const char* const axes[4][3] = {{"DLSSG.CameraPosX", "DLSSG.CameraPosY", "DLSSG.CameraPosZ"},
                                  {"DLSSG.CameraUpX", "DLSSG.CameraUpY", "DLSSG.CameraUpZ"},
                                  {"DLSSG.CameraRightX", "DLSSG.CameraRightY", "DLSSG.CameraRightZ"},
                                  {"DLSSG.CameraFwdX", "DLSSG.CameraFwdY", "DLSSG.CameraFwdZ"}};
  const float* const vectors[4] = {o->cameraPos, o->cameraUp, o->cameraRight, o->cameraFwd};
  for (int v = 0; v < 4; ++v) {
    for (int c = 0; c < 3; ++c) p->SetF(axes[v][c], vectors[v][c]);
  }
  p->SetF("DLSSG.CameraNear", o->cameraNear);
  p->SetF("DLSSG.CameraFar", o->cameraFar);
  p->SetF("DLSSG.CameraFOV", o->cameraFOV);
  p->SetF("DLSSG.CameraAspectRatio", o->cameraAspectRatio);
  p->SetUI("DLSSG.ColorBuffersHDR", o->colorBuffersHDR ? 1 : 0);
  p->SetUI("DLSSG.DepthInverted", o->depthInverted ? 1 : 0);
  p->SetUI("DLSSG.CameraMotionIncluded", o->cameraMotionIncluded ? 1 : 0);
  p->SetUI("DLSSG.Reset", o->reset ? 1 : 0);
  p->SetUI("DLSSG.AutomodeOverrideReset", o->automodeOverrideReset ? 1 : 0);
  p->SetUI("DLSSG.NotRenderingGameFrames", o->notRenderingGameFrames ? 1 : 0);
  p->SetUI("DLSSG.OrthoProjection", o->orthoProjection ? 1 : 0);
  p->SetF("DLSSG.MvecInvalidValue", o->motionVectorsInvalidValue);
  p->SetUI("DLSSG.MvecDilated", o->motionVectorsDilated ? 1 : 0);
  p->SetUI("DLSSG.MenuDetectionEnabled", o->menuDetectionEnabled ? 1 : 0);
  p->SetF("DLSSG.MinRelativeLinearDepthObjectSeparation", o->minRelativeLinearDepthObjectSeparation);
  const auto subrect = [p](const char* name, NVSDK_NGX_Coordinates base, NVSDK_NGX_Dimensions size) {
    const std::string n(name);
    p->SetUI((n + "SubrectBaseX").c_str(), base.X);
    p->SetUI((n + "SubrectBaseY").c_str(), base.Y);
    p->SetUI((n + "SubrectWidth").c_str(), size.Width);
    p->SetUI((n + "SubrectHeight").c_str(), size.Height);
  };
  subrect("DLSSG.MVecs", o->mvecsSubrectBase, o->mvecsSubrectSize);
  subrect("DLSSG.Depth", o->depthSubrectBase, o->depthSubrectSize);
  subrect("DLSSG.Backbuffer", o->backbufferSubrectBase, o->backbufferSubrectSize);
  subrect("DLSSG.OutputInterpolated", o->outputInterpolatedSubrectBase, o->outputInterpolatedSubrectSize);
  p->SetUI("DLSSG.BidirectionalDistortionFieldLowPrecision.IsLowPrecision", o->bidirectionalDistortionFieldIsLowPrecision ? 1 : 0);
  p->SetF("DLSSG.BidirectionalDistortionFieldLowPrecision.Bias", o->bidirectionalDistortionFieldBias);
  p->SetF("DLSSG.BidirectionalDistortionFieldLowPrecision.Scale", o->bidirectionalDistortionFieldScale);
  return NVSDK_NGX_D3D12_EvaluateFeature(list, handle, p);
}
