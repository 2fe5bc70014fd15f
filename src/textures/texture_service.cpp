#include "textures/texture_service.h"

#include <algorithm>
#include <system_error>

#include "platform/files.h"
#include "platform/log_line.h"
#include "platform/mapped_view.h"
#include "platform/text.h"
#include "scene/asset_load_options.h"
#include "textures/cache_file.h"
#include "textures/cache_key.h"
#include "textures/rfb1_bitmaps.h"
#include "textures/texture_service_impl.h"

namespace texsvc {

BitmapIdentity identityOf(const BitmapRegistration& r) {
  BitmapIdentity id;
  id.key = r.key;
  id.transfer = r.transfer;
  id.gamma = r.gamma;
  id.use = r.use;
  id.format = r.format;
  id.maxEdge = r.maxEdge;
  id.channel = r.channel;
  return id;
}

bool sameBitmap(const BitmapRegistration& a, const BitmapRegistration& b) {
  return sameRegistration(identityOf(a), identityOf(b));
}

std::uint32_t decodeWorkerCount(std::uint32_t requested, std::uint32_t hardwareThreads) {
  if (requested != 0) return requested;
  if (hardwareThreads <= 4) return 1;
  return std::clamp<std::uint32_t>(hardwareThreads - 4, 1, 16);
}

void Service::Impl::recordIssue(std::uint32_t handle, const std::filesystem::path& path, const std::string& reason) {
  issues.push_back({handle, path, reason});
  platform::writeLogLine("TEXSVC issue handle=" + platform::formatUInt(handle) + " reason=" + reason);
}

void Service::Impl::makeReady(std::uint32_t slot, std::shared_ptr<const MipSet> mips) {
  BitmapSlot& s = slots[slot];
  s.state = slot_state::ready;
  s.meanColour = mips->meanColour;
  s.meanKnown = true;
  s.fullResolution = s.identity.use == bitmap_use::albedoAlpha && (mips->flags & mip_flags::translucent) != 0;
  s.mips = std::move(mips);
  readyList.push_back(slot);
}

bool Service::Impl::takeOver(std::uint32_t slot) {
  if (!sceneChangeOpen) return false;
  BitmapSlot& s = slots[slot];
  const auto found = takeOverMap.find(cacheKeyText(s.identity, encoderId()));
  if (found == takeOverMap.end() || !found->second.mips) return false;
  s.state = slot_state::ready;
  s.mips = found->second.mips;
  s.meanKnown = found->second.meanKnown;
  s.meanColour = found->second.meanColour;
  s.fullResolution = found->second.fullResolution;
  readyList.push_back(slot);
  takeOverMap.erase(found);
  return true;
}

void Service::Impl::queueDecode(std::uint32_t slot) {
  BitmapSlot& s = slots[slot];
  ++s.generation;
  decodeQueue.push_back({slot, static_cast<std::uint32_t>(s.generation), s.identity, s.sourcePath});
  work.notify_one();
}

Service::Service(ID3D12Device* device, ID3D12CommandQueue* queue, const ServiceOptions& options)
    : impl_(std::make_unique<Impl>()) {
  impl_->device = device;
  impl_->queue = queue;
  impl_->options = options;
  impl_->slots.resize(kMaxBitmaps);
  const std::uint32_t count = decodeWorkerCount(options.workerCount, std::thread::hardware_concurrency());
  try {
    for (std::uint32_t i = 0; i < count; ++i) impl_->workers.emplace_back([impl = impl_.get()] { impl->runDecodeWorker(); });
  } catch (...) {
    {
      std::lock_guard lock(impl_->mutex);
      impl_->stop = true;
    }
    impl_->work.notify_all();
    for (std::thread& t : impl_->workers) t.join();
    throw;
  }
}

Service::~Service() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->work.notify_all();
  for (std::thread& t : impl_->workers) t.join();
}

std::uint32_t Service::registerBitmap(const BitmapRegistration& registration) {
  Impl& d = *impl_;
  std::lock_guard lock(d.mutex);
  const BitmapIdentity identity = identityOf(registration);
  for (auto [it, end] = d.keyIndex.equal_range(registration.key); it != end; ++it) {
    BitmapSlot& s = d.slots[it->second];
    if (s.inUse && sameRegistration(s.identity, identity)) {
      ++s.registrationCount;
      s.priority = std::max(s.priority, registration.priority);
      return it->second;
    }
  }
  if (!formatFitsUse(registration.format, registration.use)) {
    d.recordIssue(0, registration.sourcePath,
                  "format " + formatName(registration.format) + " does not fit use " + useName(registration.use));
    return 0;
  }
  const std::uint32_t handle = d.slotCounter.load();
  if (handle >= kMaxBitmaps) {
    d.recordIssue(0, registration.sourcePath, "no free bitmap slot (16384 in use)");
    return 0;
  }
  d.slotCounter.store(handle + 1);
  BitmapSlot& s = d.slots[handle];
  s.inUse = 1;
  s.identity = identity;
  s.sourcePath = registration.sourcePath;
  s.priority = registration.priority;
  s.registrationCount = 1;
  s.state = slot_state::pending;
  d.keyIndex.emplace(registration.key, handle);
  if (!d.takeOver(handle)) d.queueDecode(handle);
  return handle;
}

void Service::adoptRfb1(const std::filesystem::path& path) {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    if (d.adopted || d.slotCounter.load() != 1) {
      d.recordIssue(0, path, "adoptRfb1 after other registrations: refused");
      return;
    }
    d.adopted = true;
  }
  auto mapping = std::make_shared<Mapping>();
  std::vector<MipSet> sets;
  std::string failure;
  int error = 0;
  std::optional<platform::File> file = platform::File::tryOpen(path, platform::File::Mode::read, error);
  if (!file) {
    failure = "cannot open";
  } else {
    try {
      mapping->size = static_cast<std::int64_t>(file->size());
    } catch (const platform::SystemError&) {
      mapping->size = 0;
    }
    if (mapping->size < 64) {
      failure = "short";
    } else if (!(mapping->view = platform::MappedView::map(*file, static_cast<std::uint64_t>(mapping->size), error))) {
      failure = "cannot map";
    } else {
      readRfb1Bitmaps(mapping->view->data(), mapping->view->size(), sets, failure);
    }
  }
  std::lock_guard lock(d.mutex);
  if (!failure.empty()) {
    d.recordIssue(0, path, "reflection-bitmaps.bin: " + failure);
    return;
  }
  mapping->file = std::move(*file);
  for (MipSet& mips : sets) {
    mips.mapping = mapping;
    const std::uint32_t handle = d.slotCounter.load();
    d.slotCounter.store(handle + 1);
    BitmapSlot& s = d.slots[handle];
    s.inUse = 1;
    s.identity = mips.identity;
    s.sourcePath = path;
    s.registrationCount = 1;
    s.adopted = 1;
    d.keyIndex.emplace(mips.identity.key, handle);
    if (!d.takeOver(handle)) d.makeReady(handle, std::make_shared<const MipSet>(std::move(mips)));
  }
  platform::writeLogLine("TEXSVC adopted RFB1 bitmaps=" + platform::formatUInt(sets.size()) + " file=" + path.string());
}

void Service::beginSceneChange() {
  Impl& d = *impl_;
  bool open = false;
  {
    std::lock_guard lock(d.mutex);
    open = d.sceneChangeOpen;
  }
  if (open) endSceneChange();  // an open change is closed first
  std::unique_lock lock(d.mutex);
  d.decodeQueue.clear();
  d.done.wait(lock, [&] { return d.running == 0; });
  const std::uint32_t end = d.slotCounter.load();
  for (std::uint32_t handle = 1; handle < end; ++handle) {
    BitmapSlot& s = d.slots[handle];
    if (s.inUse && s.mips)
      d.takeOverMap[cacheKeyText(s.identity, encoderId())] = {s.mips, s.meanKnown, s.meanColour, s.fullResolution};
    const std::int32_t generation = s.generation;
    s = BitmapSlot{};
    s.generation = generation;  // a late result of an old request never matches
  }
  d.keyIndex.clear();
  d.readyList.clear();
  d.slotCounter.store(1);
  d.adopted = false;
  d.sceneChangeOpen = true;
}

void Service::endSceneChange() {
  Impl& d = *impl_;
  std::map<std::string, Retained> untaken;
  {
    std::lock_guard lock(d.mutex);
    untaken.swap(d.takeOverMap);
    d.sceneChangeOpen = false;
  }
  // What the new scene did not take is freed here, outside the lock (mappings close).
}

void Service::writeDescriptors(D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_CPU_DESCRIPTOR_HANDLE,
                               D3D12_CPU_DESCRIPTOR_HANDLE) {}

std::string Service::logStats() const {
  return "TEXSVC bitmaps=" + platform::formatUInt(impl_->slotCounter.load() - 1);
}

std::vector<Issue> Service::issues() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->issues;
}

BitmapSlot Service::slot(std::uint32_t handle) const {
  std::lock_guard lock(impl_->mutex);
  return handle < kMaxBitmaps ? impl_->slots[handle] : BitmapSlot{};
}

std::vector<std::uint32_t> Service::readySlots() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->readyList;
}

void Service::waitForDecodes() const {
  std::unique_lock lock(impl_->mutex);
  impl_->done.wait(lock, [&] { return impl_->decodeQueue.empty() && impl_->running == 0; });
}

Service::Stats Service::stats() const {
  const Impl& d = *impl_;
  Stats s;
  s.cacheHits = d.cacheHits.load();
  s.misses = d.misses.load();
  s.decodes = d.decodes.load();
  s.encodes = d.encodes.load();
  s.cacheWrites = d.cacheWrites.load();
  s.decodeNanoseconds = d.decodeNanoseconds.load();
  s.encodeNanoseconds = d.encodeNanoseconds.load();
  return s;
}

bool serviceEnabled() { return assetLoadOptionsFromEnvironment().textureService; }

}  // namespace texsvc
