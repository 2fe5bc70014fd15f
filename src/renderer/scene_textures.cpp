#include "renderer/scene_textures.h"

#include <algorithm>
#include <string>

#include "platform/clock.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/texture_service_settings.h"
#include "textures/texture_service.h"
#include "textures/texture_streamer.h"

namespace {
namespace scene_textures_local {

constexpr std::uint32_t kServiceWaitMs = 600000;

void releaseAll(std::vector<ComPtr<ID3D12Resource>>& list) {
  for (ComPtr<ID3D12Resource>& entry : list) entry.Reset();
  list.clear();
}

}  // namespace scene_textures_local
}  // namespace

void SceneTextures::setGroup(std::uint32_t group, ComPtr<ID3D12Resource> first,
                             std::vector<ComPtr<ID3D12Resource>> chunks) {
  Group& g = groups_.at(group);
  g.first = std::move(first);
  g.chunks = std::move(chunks);
}

void SceneTextures::dropArrays() {
  for (Group& g : groups_) g.first.Reset();
  for (Group& g : groups_) scene_textures_local::releaseAll(g.chunks);
  albedoLayers_ = 0;
  streamer_.reset();
}

void SceneTextures::noteLevelDrop(std::uint32_t drop) { levelDrop_ = std::max(levelDrop_, drop); }

void SceneTextures::dropReflectionBitmaps() { scene_textures_local::releaseAll(reflectionBitmaps_); }

void SceneTextures::serviceStarted(std::chrono::steady_clock::time_point now) {
  serviceStart_ = now;
  serviceSettledLogged_ = false;
}

double SceneTextures::serviceSettled(std::chrono::steady_clock::time_point now) {
  serviceSettledLogged_ = true;
  return std::chrono::duration<double, std::milli>(now - serviceStart_).count();
}

std::uint32_t SceneTextures::streamingLevel() const {
  return std::max(service_ ? service_->improvedLevels() : 0u, streamer_ ? streamer_->improvedLevels : 0u);
}

bool SceneTextures::updateService(ID3D12GraphicsCommandList* list, TextureServiceInputs inputs) {
  if (!service_) return false;
  if (streamer_) inputs.streamer = TextureStreamerMemory{streamer_->heapBytes(), streamer_->memoryCapBytes};
  const TextureServiceSettings s = textureServiceSettings(inputs);
  texsvc::Service& service = *service_;
  service.setHighQuality(s.highQuality);
  service.setUnlimitedUploads(s.unlimitedUploads);
  service.setResolutionCap(s.resolutionCap);
  service.setBudget(s.budget);
  service.setMemoryCap(s.memoryCap);
  service.update(list);
  return service.improvedLevels() != 0;
}

void SceneTextures::recordServiceFeedback(ID3D12GraphicsCommandList* list) {
  if (service_) service_->recordFeedbackReadback(list);
}

void SceneTextures::finishService(bool highQuality) {
  if (!service_) return;
  texsvc::Service& s = *service_;
  s.readFeedback();
  if (highQuality) s.submitAndWait(scene_textures_local::kServiceWaitMs);
  if (serviceSettledLogged_ || !s.isIdle() || s.outstandingRequests() != 0 || s.stats().pending != 0) return;
  const double ms = serviceSettled(platform::steadyNow());
  platform::writeLogLine("TEXSVC SETTLED ms=" + platform::formatFixed(ms, 1) + " " + s.logStats());
}
