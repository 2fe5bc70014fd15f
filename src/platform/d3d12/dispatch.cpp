// Compute work of a command list: the root signature, root arguments and pipeline as recorded, and
// Dispatch, which runs the pipeline's kernel once per thread group on the device's thread pool.

#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "platform/d3d12/cpu_device.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/kernel_library.h"
#include "platform/text.h"

namespace platform::cpu_device {

namespace {
namespace dispatch_local {

// Everything a dispatch needs, taken when it is recorded.
struct DispatchRecord {
  // These are plain pointers, so the record itself keeps nothing alive; Dispatch passes the same
  // three objects to record() beside the command that uses them.
  CpuPipelineState* pipeline = nullptr;
  CpuRootSignature* rootSignature = nullptr;
  CpuDescriptorHeap* heap = nullptr;
  // A copy of the list's arguments, so setters called after the Dispatch do not change it.
  // runDispatch later writes the resolved memory of root views into these entries.
  std::vector<RootArgument> arguments;
  std::array<std::uint32_t, 3> groups{};
};

// The view a kernel gets of one run. It refers to the record on the caller's stack, so it must not
// outlive runDispatch. Many pool threads call it at once: the groups only read the record, and the
// fault state is the one thing they change.
class RunningDispatch final : public DispatchState {
 public:
  RunningDispatch(CpuDevice* device, DispatchRecord& record) : device_(device), record_(record) {}

  const RootLayout& layout() const override { return record_.rootSignature->layout(); }
  // An index past the end yields a shared argument with set == false, so the returned reference is
  // valid for any index.
  const RootArgument& argument(std::uint32_t parameter) const override {
    static const RootArgument none;
    return parameter < record_.arguments.size() ? record_.arguments[parameter] : none;
  }
  const Descriptor* descriptor(std::uint64_t gpuHandle) const override {
    CpuDescriptorHeap* heap = record_.heap;
    if (!heap) return nullptr;
    const D3D12_DESCRIPTOR_HEAP_DESC desc = heap->GetDesc();
    const std::uint64_t start = heap->GetGPUDescriptorHandleForHeapStart().ptr;
    // The order matters: the handle is compared with start before the unsigned subtraction, which
    // would wrap otherwise. With start 4096 and slots of 64 bytes, handle 4224 is slot 2, while
    // 4200 falls inside a slot and gives null.
    if (start == 0 || gpuHandle < start || (gpuHandle - start) % kDescriptorIncrement != 0) return nullptr;
    const std::uint64_t index = (gpuHandle - start) / kDescriptorIncrement;
    return index < desc.NumDescriptors ? &heap->slots()[index] : nullptr;
  }
  bool memoryOf(ID3D12Resource* resource, ResourceMemory& out) const override {
    CpuResource* r = cpuObject<CpuResource>(resource);
    // A resource of another device is refused like a null one, and out is left as it was.
    if (!r || r->device() != device_) return false;
    out.base = r->memory();
    out.desc = r->GetDesc();
    out.bytes = r->isBuffer() ? out.desc.Width : r->allocationBytes();
    out.footprints = r->layout().footprints.data();
    out.subresources = static_cast<std::uint32_t>(r->layout().footprints.size());
    out.address = r->isBuffer() ? r->GetGPUVirtualAddress() : 0;
    out.tiles = r->tileTable();
    return true;
  }
  bool memoryAt(D3D12_GPU_VIRTUAL_ADDRESS address, ResourceMemory& out, std::uint64_t& offset) const override {
    // The lookup yields both the resource and the offset of the address into it; memoryOf then
    // describes the whole resource, so base plus offset is the addressed byte.
    CpuResource* r = device_->resourceAt(address, &offset);
    return r && memoryOf(r, out);
  }
  void fault(const std::string& what) const override {
    std::lock_guard lock(mutex_);
    // exchange returns the old flag, so only the first caller stores its text. Flag and text
    // change under one lock, which message() also takes, so a reader that saw the flag gets the
    // finished text.
    if (!faulted_.exchange(true)) message_ = what;
  }
  // A relaxed read is enough because it is only a hint to stop: a group on another thread may
  // still start just after a fault.
  bool faulted() const override { return faulted_.load(std::memory_order_relaxed); }
  bool variant(std::string_view word) const override {
    for (const std::string& v : record_.pipeline->variants()) {
      if (v == word) return true;
    }
    return false;
  }
  std::array<std::uint32_t, 3> groupCount() const override { return record_.groups; }
  std::string message() const {
    std::lock_guard lock(mutex_);
    return message_;
  }

 private:
  CpuDevice* device_;
  DispatchRecord& record_;
  mutable std::mutex mutex_;
  mutable std::atomic<bool> faulted_{false};
  mutable std::string message_;
};

// The limit Direct3D 12 sets for each dimension of a dispatch.
constexpr std::uint32_t kMaxGroupsPerDimension = 65535;

void runDispatch(ExecutionContext& ctx, DispatchRecord& record) {
  // Taken before the checks because the fault messages below use it; it stays empty without a
  // pipeline.
  const std::string name = record.pipeline ? record.pipeline->kernel().entryName() : std::string();
  if (!record.pipeline || !record.rootSignature) {
    ctx.fault("Dispatch without a " + std::string(record.pipeline ? "root signature" : "pipeline"));
    return;
  }
  // The contents are compared, not the pointers, so two root signature objects made from equal
  // bytes match.
  if (record.pipeline->rootSignature()->bytes() != record.rootSignature->bytes()) {
    ctx.fault("Dispatch of kernel " + name + " with a root signature other than its pipeline's");
    return;
  }
  const auto [gx, gy, gz] = record.groups;
  if (gx > kMaxGroupsPerDimension || gy > kMaxGroupsPerDimension || gz > kMaxGroupsPerDimension) {
    ctx.fault("Dispatch of kernel " + name + " with more than 65535 groups in one dimension");
    return;
  }
  // Widened before multiplying: 65535 cubed is about 2.8e14, which needs 64 bits.
  const std::uint64_t total = std::uint64_t{gx} * gy * gz;
  const LibraryKernel& kernel = record.pipeline->kernel();
  const std::array<std::uint32_t, 3> groupThreads = kernel.threadsPerGroup();
  const std::uint64_t threads = std::uint64_t{groupThreads[0]} * groupThreads[1] * groupThreads[2];
  // Counted up front for every open query, so a fault that stops the groups early does not lower
  // the count. For example, 4 x 2 x 1 groups of 8 x 8 x 1 threads add 8 * 64 = 512.
  for (auto& [heap, index] : ctx.statistics) heap->statistics()[index].CSInvocations += total * threads;
  // Zero groups is a valid dispatch that does nothing. Past this point gx and gy are not zero, so
  // the divisions below are defined.
  if (total == 0) return;
  // Root views resolve to memory once, before the groups run.
  const auto& parameters = record.rootSignature->layout().parameters;
  RunningDispatch state(ctx.device, record);
  for (std::size_t p = 0; p < parameters.size() && p < record.arguments.size(); ++p) {
    RootArgument& arg = record.arguments[p];
    const D3D12_ROOT_PARAMETER_TYPE type = parameters[p].type;
    if (!arg.set || (type != D3D12_ROOT_PARAMETER_TYPE_CBV && type != D3D12_ROOT_PARAMETER_TYPE_SRV &&
                     type != D3D12_ROOT_PARAMETER_TYPE_UAV))
      continue;
    // Address 0 is a null view and is not looked up. An address outside live memory also leaves
    // resolved false; neither is a fault here, so the kernel's side sees an unresolved argument.
    arg.resolved = arg.value != 0 && state.memoryAt(arg.value, arg.memory, arg.offset);
  }
  const std::uint64_t plane = std::uint64_t{gx} * gy;
  // A removed device runs no further groups: its work ends at once, as on a GPU that was reset.
  CpuDevice* device = ctx.device;
  kernel.dispatch(state, [&](const GroupRunner& runner) {
    // The lambdas capture locals by reference, so this relies on forEach returning only once every
    // range is done. The stop conditions are tested before each group, not within one.
    device->threadPool().forEach(total, 1, [&](std::uint64_t begin, std::uint64_t end) {
      for (std::uint64_t i = begin; i < end && !state.faulted() && !device->removed(); ++i) {
        // Turns the flat index into a group position, x fastest. With 4 x 3 x 2 groups plane is
        // 12, so i = 17 gives x = 17 % 4 = 1, y = 5 / 4 = 1 and z = 1.
        const KernelGroup group{static_cast<std::uint32_t>(i % gx), static_cast<std::uint32_t>((i % plane) / gx),
                                static_cast<std::uint32_t>(i / plane)};
        try {
          runner.runGroup(group);
        } catch (const std::exception& e) {
          // The exception becomes a fault of the dispatch instead of leaving the pool's callback,
          // and the other groups then stop.
          state.fault(std::string("exception: ") + e.what());
        }
      }
    });
  });
  // Reported once, after the groups have ended, however many of them failed.
  if (state.faulted()) ctx.fault("Dispatch of kernel " + name + ": " + state.message());
}

}  // namespace dispatch_local
}  // namespace

void CpuCommandList::SetPipelineState(ID3D12PipelineState* pipeline) {
  pipeline_ = cpuObject<CpuPipelineState>(pipeline);
  // The command does nothing when run; it is there to hand the pipeline to record().
  if (pipeline_) record([](ExecutionContext&) {}, {pipeline});
}

void CpuCommandList::SetComputeRootSignature(ID3D12RootSignature* rootSignature) {
  CpuRootSignature* r = cpuObject<CpuRootSignature>(rootSignature);
  // Setting the same signature again keeps the arguments already set.
  if (r == computeRootSignature_) return;
  // A new root signature starts with no arguments set, as on the GPU.
  computeRootSignature_ = r;
  // One slot per root parameter, at the same index. A null signature leaves no slots, so later
  // setters record a fault.
  rootArguments_.assign(r ? r->layout().parameters.size() : 0, RootArgument{});
  if (r) record([](ExecutionContext&) {}, {rootSignature});
}

// Shared by the table and root view setters. The value is only stored here; root view addresses
// are looked up each time the dispatch runs.
void CpuCommandList::setRootArgument(UINT parameter, D3D12_ROOT_PARAMETER_TYPE type, std::uint64_t value) {
  // The checks run in this order so that the parameter is indexed only once it is known to exist.
  // A mismatch leaves the stored argument unchanged and shows up when the list executes, not at
  // this call.
  if (!computeRootSignature_ || parameter >= rootArguments_.size() ||
      computeRootSignature_->layout().parameters[parameter].type != type) {
    // A call that does not fit the bound root signature is a fault of the recording.
    record([parameter](ExecutionContext& ctx) {
      ctx.fault("root argument " + formatUInt(parameter) + " does not match the bound root signature");
    }, {});
    return;
  }
  rootArguments_[parameter].set = true;
  rootArguments_[parameter].value = value;
}

void CpuCommandList::SetComputeRootDescriptorTable(UINT parameter, D3D12_GPU_DESCRIPTOR_HANDLE baseDescriptor) {
  setRootArgument(parameter, D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE, baseDescriptor.ptr);
}

void CpuCommandList::SetComputeRootConstantBufferView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS location) {
  setRootArgument(parameter, D3D12_ROOT_PARAMETER_TYPE_CBV, location);
}

void CpuCommandList::SetComputeRootShaderResourceView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS location) {
  setRootArgument(parameter, D3D12_ROOT_PARAMETER_TYPE_SRV, location);
}

void CpuCommandList::SetComputeRootUnorderedAccessView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS location) {
  setRootArgument(parameter, D3D12_ROOT_PARAMETER_TYPE_UAV, location);
}

void CpuCommandList::SetComputeRoot32BitConstant(UINT parameter, UINT value, UINT destOffsetIn32BitValues) {
  SetComputeRoot32BitConstants(parameter, 1, &value, destOffsetIn32BitValues);
}

void CpuCommandList::SetComputeRoot32BitConstants(UINT parameter, UINT count, const void* values,
                                                  UINT destOffsetIn32BitValues) {
  const bool fits = computeRootSignature_ && parameter < rootArguments_.size() &&
                    computeRootSignature_->layout().parameters[parameter].type == D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS &&
                    (values || count == 0) &&
                    std::uint64_t{destOffsetIn32BitValues} + count <= computeRootSignature_->layout().parameters[parameter].constants;
  if (!fits) {
    record([parameter](ExecutionContext& ctx) {
      ctx.fault("root constants " + formatUInt(parameter) + " do not match the bound root signature");
    }, {});
    return;
  }
  RootArgument& arg = rootArguments_[parameter];
  arg.set = true;
  // The first call sizes the block to the full parameter, filled with zeros. Later calls keep that
  // size, so partial writes add up and values not yet written read as 0.
  arg.constants.resize(computeRootSignature_->layout().parameters[parameter].constants, 0);
  std::memcpy(arg.constants.data() + destOffsetIn32BitValues, values, std::size_t{count} * 4);
}

namespace {
namespace dispatch_local {

// Test observers of recorded dispatches, by command list.
struct DispatchObservers {
  std::mutex mutex;
  std::map<const CpuCommandList*, std::function<void(const RecordedDispatch&)>> byList;
  // Lets Dispatch skip the mutex while no list is observed.
  std::atomic<bool> any{false};
};

DispatchObservers& dispatchObservers() {
  static DispatchObservers observers;
  return observers;
}

}  // namespace dispatch_local
}  // namespace

// An empty function removes the list's observer and any other replaces it. The entry is keyed by
// the list's address and stays until it is removed this way.
void observeDispatches(ID3D12GraphicsCommandList* list, std::function<void(const RecordedDispatch&)> observer) {
  dispatch_local::DispatchObservers& o = dispatch_local::dispatchObservers();
  std::lock_guard lock(o.mutex);
  const CpuCommandList* key = cpuObject<CpuCommandList>(list);
  if (observer) {
    o.byList[key] = std::move(observer);
  } else {
    o.byList.erase(key);
  }
  o.any = !o.byList.empty();
}

namespace {
namespace dispatch_local {

// Seconds summed per label. The flag is separate from the map: addCommandTime adds whether it is
// on or off, so callers ask commandTimingOn first.
struct CommandTimes {
  std::mutex mutex;
  std::map<std::string, double> seconds;
  std::atomic<bool> on{false};
};

CommandTimes& commandTimes() {
  static CommandTimes times;
  return times;
}

}  // namespace dispatch_local
}  // namespace

bool commandTimingOn() { return dispatch_local::commandTimes().on.load(std::memory_order_relaxed); }

void addCommandTime(const std::string& label, std::chrono::steady_clock::duration time) {
  dispatch_local::CommandTimes& t = dispatch_local::commandTimes();
  std::lock_guard lock(t.mutex);
  // A new label starts at 0, so times of 2 ms and 3 ms under one label give 0.005.
  t.seconds[label] += std::chrono::duration<double>(time).count();
}

void timeCommands(bool on) { dispatch_local::commandTimes().on = on; }

std::map<std::string, double> takeCommandTimes() {
  dispatch_local::CommandTimes& t = dispatch_local::commandTimes();
  std::lock_guard lock(t.mutex);
  // Taking and emptying happen under one lock, so each added time is returned by exactly one call.
  return std::exchange(t.seconds, {});
}

void CpuCommandList::Dispatch(UINT groupsX, UINT groupsY, UINT groupsZ) {
  // Observers are told while the list is recorded, once per call, not each time it executes.
  if (dispatch_local::DispatchObservers& o = dispatch_local::dispatchObservers(); o.any) {
    std::function<void(const RecordedDispatch&)> observer;
    {
      std::lock_guard lock(o.mutex);
      // The function is copied so that it runs after the lock is released; an observer may then
      // call observeDispatches itself without a deadlock.
      if (const auto it = o.byList.find(this); it != o.byList.end()) observer = it->second;
    }
    if (observer) {
      RecordedDispatch seen;
      seen.entry = pipeline_ ? pipeline_->kernel().entryName() : std::string();
      if (pipeline_) seen.variants = pipeline_->variants();
      seen.groups = {groupsX, groupsY, groupsZ};
      // One entry per root parameter, empty where no constants are set, so positions match
      // parameter indices.
      for (const RootArgument& a : rootArguments_) seen.rootConstants.push_back(a.constants);
      observer(seen);
    }
  }
  // A snapshot of the list's state: setting a constant to 1, dispatching, setting it to 2 and
  // dispatching again runs once with each value.
  auto rec = std::make_shared<dispatch_local::DispatchRecord>();
  rec->pipeline = pipeline_;
  rec->rootSignature = computeRootSignature_;
  rec->heap = cpuObject<CpuDescriptorHeap>(descriptorHeap_);
  rec->arguments = rootArguments_;
  rec->groups = {groupsX, groupsY, groupsZ};
  record(
      [rec](ExecutionContext& ctx) {
        // Set before the run, so the label is in place even if the dispatch faults.
        if (rec->pipeline) ctx.label = rec->pipeline->kernel().entryName();
        // runDispatch writes resolved addresses into its record; working on a copy leaves the
        // recorded one untouched, and each execution looks the addresses up afresh.
        dispatch_local::DispatchRecord run = *rec;  // a list may run more than once
        dispatch_local::runDispatch(ctx, run);
      },
         {static_cast<ID3D12PipelineState*>(pipeline_), static_cast<ID3D12RootSignature*>(computeRootSignature_),
          descriptorHeap_});
}

void forEachOnDevicePool(ID3D12Device* device, std::uint64_t count, std::uint64_t grain,
                         const std::function<void(std::uint64_t, std::uint64_t)>& body) {
  // If the device is not one of this implementation, body is never called and nothing is reported.
  if (CpuDevice* d = cpuObject<CpuDevice>(device)) d->threadPool().forEach(count, grain, body);
}

}  // namespace platform::cpu_device
