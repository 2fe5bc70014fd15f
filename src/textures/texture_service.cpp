/*
 * Keeps a scene's bitmaps in numbered slots. A registration finds or fills a slot under the main
 * mutex, then takes over content kept from the previous scene or queues a decode for the worker
 * threads. A scene change first brings workers and loader to rest, moves what the slots hold into
 * a map keyed by cache key text, and at its end binds the textures that were registered again and
 * retires the rest. The loader's job queues and ring positions have a mutex of their own.
 */
#include "textures/texture_service.h"

#include <algorithm>
#include <system_error>

#include "platform/files.h"
#include "platform/log_line.h"
#include "platform/mapped_view.h"
#include "platform/processor_count.h"
#include "platform/text.h"
#include "scene/asset_load_options.h"
#include "textures/cache_file.h"
#include "textures/cache_key.h"
#include "textures/rfb1_bitmaps.h"
#include "textures/texture_service_impl.h"

namespace texsvc {

// Leaves out the paths and the priority, so the same content registered from another folder counts
// as the same bitmap.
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
  // 12 hardware threads give 8 workers, 32 give 16. The cap does not apply to a requested count.
  return std::clamp<std::uint32_t>(hardwareThreads - 4, 1, 16);
}

// Takes no lock itself: the callers here hold the mutex, under which issues() copies the list.
void Service::Impl::recordIssue(std::uint32_t handle, const std::filesystem::path& path, const std::string& reason) {
  issues.push_back({handle, path, reason});
  platform::writeLogLine("TEXSVC issue handle=" + platform::formatUInt(handle) + " reason=" + reason);
}

void Service::Impl::makeReady(std::uint32_t slot, std::shared_ptr<const MipSet> mips) {
  BitmapSlot& s = slots[slot];
  s.state = slot_state::ready;
  s.meanColour = mips->meanColour;
  s.meanKnown = true;
  // The flags must be read before the set is moved into the slot below.
  s.fullResolution = s.identity.use == bitmap_use::albedoAlpha && (mips->flags & mip_flags::translucent) != 0;
  s.mips = std::move(mips);
  readyList.push_back(slot);
}

// Gives a slot the content kept for its identity, with the mutex held by the caller. False means
// that the caller has to get the content another way. An entry serves one slot only, as it is
// erased once taken.
bool Service::Impl::takeOver(std::uint32_t slot) {
  if (!sceneChangeOpen) return false;
  BitmapSlot& s = slots[slot];
  const auto found = takeOverMap.find(cacheKeyText(s.identity, encoderId()));
  if (found == takeOverMap.end() || (!found->second.mips && !found->second.texture)) return false;
  s.state = slot_state::ready;
  s.meanKnown = found->second.meanKnown;
  s.meanColour = found->second.meanColour;
  s.fullResolution = found->second.fullResolution;
  // A kept texture is already on the GPU, so the slot stays off the ready list and endSceneChange
  // binds the texture. A kept mip set still needs its upload and goes on the list.
  if (found->second.texture) {
    takeOverList.emplace_back(slot, std::move(found->second));
  } else {
    s.mips = found->second.mips;
    readyList.push_back(slot);
  }
  takeOverMap.erase(found);
  return true;
}

// The request carries copies of the identity and paths along with the new generation number, so a
// result can be matched against the slot's current generation and dropped when the slot has moved
// on.
void Service::Impl::queueDecode(std::uint32_t slot) {
  BitmapSlot& s = slots[slot];
  ++s.generation;
  decodeQueue.push_back({slot, static_cast<std::uint32_t>(s.generation), s.identity, s.sourcePath, s.sourceFolder});
  work.notify_one();
}

Service::Service(ID3D12Device* device, ID3D12CommandQueue* queue, const ServiceOptions& options)
    : impl_(std::make_unique<Impl>()) {
  impl_->device = device;
  impl_->queue = queue;
  impl_->options = options;
  // Sized once for all handles, so registering a bitmap never moves the slots.
  impl_->slots.resize(kMaxBitmaps);
  impl_->createGpuObjects();
  const std::uint32_t count = decodeWorkerCount(options.workerCount, platform::usableProcessorCount());
  try {
    for (std::uint32_t i = 0; i < count; ++i) impl_->workers.emplace_back([impl = impl_.get()] { impl->runDecodeWorker(); });
    // Without a device there is no loader thread; bitmaps are still decoded.
    if (device) impl_->loader = std::thread([impl = impl_.get()] { impl->runLoader(); });
  } catch (...) {
    // The destructor does not run when the constructor throws, and destroying a thread that was
    // not joined would end the process, so the threads already started are joined here.
    stop();
    throw;
  }
}

Service::~Service() { stop(); }

void Service::stop() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    // Set under the mutex, so a thread that tests the flag under it before waiting cannot miss the
    // wake-up that follows.
    d.stop = true;
  }
  d.work.notify_all();
  for (std::thread& t : d.workers) t.join();
  d.workers.clear();
  d.stopLoader();
  // The ring is unmapped only after the threads have ended, since the loader stages its data
  // there.
  if (d.ring && d.ringData) d.ring->Unmap(0, nullptr);
  d.ringData = nullptr;
  if (d.event) platform::closeEvent(d.event);
  d.event = nullptr;
}

std::uint32_t Service::registerBitmap(const BitmapRegistration& registration) {
  Impl& d = *impl_;
  std::lock_guard lock(d.mutex);
  const BitmapIdentity identity = identityOf(registration);
  // One key can have several slots, for instance the same file as albedo and as grey, so the whole
  // identity is compared. A match adds to the count and keeps the higher of the two priorities.
  for (auto [it, end] = d.keyIndex.equal_range(registration.key); it != end; ++it) {
    BitmapSlot& s = d.slots[it->second];
    if (s.inUse && sameRegistration(s.identity, identity)) {
      ++s.registrationCount;
      s.priority = std::max(s.priority, registration.priority);
      return it->second;
    }
  }
  // Checked before a slot is taken, so a refusal uses up no handle.
  if (!formatFitsUse(registration.format, registration.use)) {
    d.recordIssue(0, registration.sourcePath,
                  "format " + formatName(registration.format) + " does not fit use " + useName(registration.use));
    return 0;
  }
  const std::uint32_t handle = d.slotCounter.load();
  // Handle 0 means none, so the last one given out is 16383.
  if (handle >= kMaxBitmaps) {
    d.recordIssue(0, registration.sourcePath, "no free bitmap slot (16384 in use)");
    return 0;
  }
  d.slotCounter.store(handle + 1);
  BitmapSlot& s = d.slots[handle];
  s.inUse = 1;
  s.identity = identity;
  s.sourcePath = registration.sourcePath;
  s.sourceFolder = registration.sourceFolder;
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
    // The flag is set before the lock is released for the file work, so a second call is refused
    // even while the first is still reading. It stays set when the file proves bad, until the next
    // beginSceneChange.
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
      // A size that cannot be read counts as 0 and is reported as "short" below.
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
  // The mapping takes the file over, so file and view live as long as any mip set that shares
  // them; the sets point straight into the view.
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
    // The set is moved from here, so its identity and key have to be used above. When content was
    // taken over, the set from the file is not needed.
    if (!d.takeOver(handle)) d.makeReady(handle, std::make_shared<const MipSet>(std::move(mips)));
  }
  platform::writeLogLine("TEXSVC adopted RFB1 bitmaps=" + platform::formatUInt(sets.size()) + " file=" + path.string());
}

// Empties the slots for the next scene in a fixed order: decodes stop, then loads, then tiles go
// back, and only then are slots, schedules and descriptors reset. Doing the reset earlier would
// let a running decode or load meet a slot that had been cleared under it.
void Service::beginSceneChange() {
  Impl& d = *impl_;
  bool open = false;
  {
    std::lock_guard lock(d.mutex);
    open = d.sceneChangeOpen;
  }
  // Called without the lock, because endSceneChange takes the same mutex.
  if (open) endSceneChange();  // an open change is closed first
  // 2.
  {
    std::unique_lock lock(d.mutex);
    // Clearing the queue first leaves the workers nothing new to start. Decodes already running
    // are waited for, and their mip sets can still be kept below.
    d.decodeQueue.clear();
    d.done.wait(lock, [&] { return d.running == 0; });
  }
  // 3. The loads of the old scene go; a loader that waits for ring space is idle enough (what it stages
  // comes back stale and gives its tiles back).
  std::vector<std::shared_ptr<Job>> dropped;
  {
    std::unique_lock lock(d.loaderMutex);
    for (auto* jobs : {&d.loaderQueue, &d.finishedJobs}) {
      for (std::shared_ptr<Job>& j : *jobs) {
        // The furthest end counts, whatever the order of the jobs: ends of 300 and 200 leave the
        // position at 300.
        d.ringConsumed = std::max(d.ringConsumed, j->ringEnd);
        dropped.push_back(std::move(j));
      }
      jobs->clear();
    }
    d.ringFreeUpTo = d.ringConsumed;  // nothing recorded reads the dropped jobs' space
    d.loaderWork.notify_all();
    d.ringSignal.notify_all();
    d.ringSignal.wait(lock, [&] { return d.loaderBusy == 0 || d.loaderWaiting; });
  }
  // 4.
  for (const std::shared_ptr<Job>& j : dropped) {
    // Tail jobs are passed over. For the others the tiles reserved for their levels go back, and
    // the schedule forgets the level that was issued.
    if (j->tail) continue;
    for (std::vector<TileRef>& level : j->levelTiles) d.giveBack(level);
    d.schedules[j->slot].issuedLevel = kNoLevel;
  }
  // 5.
  std::vector<std::shared_ptr<GpuTex>> released;
  {
    std::lock_guard lock(d.mutex);
    const std::uint32_t end = d.slotCounter.load();
    for (std::uint32_t handle = 1; handle < end; ++handle) {
      BitmapSlot& s = d.slots[handle];
      SlotTextures& t = d.textures[handle];
      if (s.inUse) {
        Retained kept{nullptr, s.mips, s.meanKnown, s.meanColour, s.fullResolution};
        // The best content wins: a complete texture, else the slot's own mip set, else that of the
        // incoming texture, else that of the unfinished current one. With a complete texture the
        // mip set is let go, so the entry does not hold both.
        if (t.current && t.current->complete) {
          kept.texture = std::move(t.current);
          kept.mips = nullptr;
        } else if (!kept.mips && t.incoming) {
          kept.mips = t.incoming->mips;
        } else if (!kept.mips && t.current) {
          kept.mips = t.current->mips;
        }
        // A slot with nothing to keep, such as one still pending, leaves no entry and is decoded
        // again when registered.
        if (kept.texture || kept.mips) d.takeOverMap[cacheKeyText(s.identity, encoderId())] = std::move(kept);
      }
      // Collected here and retired after the lock is released. A texture moved into the kept entry
      // is no longer in current, so it is not retired.
      released.push_back(std::move(t.current));
      released.push_back(std::move(t.incoming));
      const std::int32_t generation = s.generation;
      s = BitmapSlot{};
      s.generation = generation;  // a late result of an old request never matches
    }
    d.keyIndex.clear();
    d.readyList.clear();
    d.slotCounter.store(1);
    d.adopted = false;
    d.sceneChangeOpen = true;
    for (std::uint32_t handle = 1; handle < end; ++handle) {
      d.schedules[handle] = SlotSchedule{};
      // 15 as the finest level means that none is resident.
      d.residencyWords[handle] = 15;
      d.meanColours[handle] = {0.0f, 0.0f, 0.0f, 0.0f};
    }
  }
  for (std::shared_ptr<GpuTex>& t : released) d.retire(std::move(t));
  const std::uint32_t end = static_cast<std::uint32_t>(d.textures.size());
  // Runs after the texture pointers were emptied, so the descriptors are written from the cleared
  // state.
  for (std::uint32_t handle = 1; handle < end; ++handle) d.writeSlotDescriptor(handle);
  // 6.
  d.residencyDirty = d.meanDirty = true;
}

// Closes the scene change. Both collections are swapped out and the change marked closed under one
// lock, so later registrations find nothing to take over and decode afresh. Without an open change
// there is nothing in them and the loops do nothing.
void Service::endSceneChange() {
  Impl& d = *impl_;
  std::map<std::string, Retained> untaken;
  std::vector<std::pair<std::uint32_t, Retained>> taken;
  {
    std::lock_guard lock(d.mutex);
    untaken.swap(d.takeOverMap);
    taken.swap(d.takeOverList);
    d.sceneChangeOpen = false;
  }
  for (auto& [slot, entry] : taken) {
    // Never null: takeOver puts an entry on this list only when it has a texture.
    GpuTex& t = *entry.texture;
    d.textures[slot].current = entry.texture;
    d.meanColours[slot] = entry.meanColour;
    d.meanDirty = true;
    d.rebuildSchedule(slot, t, entry.fullResolution);
    // Counts as used now, so the age of its last use in the old scene does not weigh against it.
    d.schedules[slot].lastUse = d.tick;
    d.setResidency(slot, d.residencyWordOf(slot, t));
    d.writeSlotDescriptor(slot);
    ++d.takeovers;
  }
  // What the new scene did not take is freed here, outside the lock (mappings close); textures wait
  // for their tiles to come back.
  for (auto& [key, entry] : untaken) d.retire(std::move(entry.texture));
}

void Service::writeDescriptors(D3D12_CPU_DESCRIPTOR_HANDLE textures, D3D12_CPU_DESCRIPTOR_HANDLE residency,
                               D3D12_CPU_DESCRIPTOR_HANDLE feedback, D3D12_CPU_DESCRIPTOR_HANDLE meanColour) {
  Impl& d = *impl_;
  if (!d.device) return;
  // Kept along with the increment, because a slot's descriptor is written again whenever its
  // texture changes, as in a scene change. Both must be set before the loop at the end.
  d.descriptorBase = textures;
  d.descriptorIncrement = d.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  const auto structured = [&](ID3D12Resource* buffer, std::uint32_t stride, D3D12_CPU_DESCRIPTOR_HANDLE at) {
    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_UNKNOWN;
    view.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    // One element per slot, so the handle is the index: 4 bytes each make 64 KiB of residency
    // words, 16 bytes each make 256 KiB of mean colours.
    view.Buffer = {0, kMaxBitmaps, stride, D3D12_BUFFER_SRV_FLAG_NONE};
    d.device->CreateShaderResourceView(buffer, &view, at);
  };
  structured(d.residencyBuffer.Get(), 4, residency);
  structured(d.meanBuffer.Get(), 16, meanColour);
  D3D12_UNORDERED_ACCESS_VIEW_DESC uav{};
  // 4-byte words, raw: the kernels merge into them with atomics.
  uav.Format = DXGI_FORMAT_R32_TYPELESS;
  uav.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  // A raw view takes no structure stride and counts its elements in 4-byte words, here one per
  // slot.
  uav.Buffer = {0, kMaxBitmaps, 0, 0, D3D12_BUFFER_UAV_FLAG_RAW};
  d.device->CreateUnorderedAccessView(d.feedbackBuffer.Get(), nullptr, &uav, feedback);
  for (std::uint32_t slot = 0; slot < kMaxBitmaps; ++slot) d.writeSlotDescriptor(slot);
}

std::vector<Issue> Service::issues() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->issues;
}

BitmapSlot Service::slot(std::uint32_t handle) const {
  std::lock_guard lock(impl_->mutex);
  // A handle out of range gives an empty slot. The result is a copy, so it does not follow later
  // changes.
  return handle < kMaxBitmaps ? impl_->slots[handle] : BitmapSlot{};
}

std::vector<std::uint32_t> Service::readySlots() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->readyList;
}

void Service::waitForDecodes() const {
  std::unique_lock lock(impl_->mutex);
  // An empty queue is not enough, since a worker may still be busy with the last request it took.
  impl_->done.wait(lock, [&] { return impl_->decodeQueue.empty() && impl_->running == 0; });
}

bool serviceEnabled() { return assetLoadOptionsFromEnvironment().textureService; }

}  // namespace texsvc
