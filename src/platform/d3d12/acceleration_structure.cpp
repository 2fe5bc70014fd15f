// Acceleration structures of the CPU device: the size model, the registry by address, and the build,
// post-build and copy commands of the command lists. Builds read their inputs (vertices, indices,
// transforms, instance records) from device memory when the command runs, as a GPU does, and copy
// them into the structure's scene: later writes to those buffers change nothing until the next build
// or update.

#include "platform/d3d12/acceleration_structure.h"

#include <cstring>
#include <map>
#include <mutex>

#include "platform/d3d12/cpu_device.h"
#include "platform/d3d12/ray_tracing.h"
#include "platform/text.h"

namespace platform::cpu_device {

namespace {
namespace acceleration_structure_local {

constexpr std::uint64_t kAlign = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BYTE_ALIGNMENT;
// Rounds up to a multiple of 256 by integer division: 0 stays 0, 256 stays 256 and 257 becomes
// 512.
std::uint64_t alignUp(std::uint64_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// Guards gSizeOverride alone; the registry has a lock of its own.
std::mutex gSizeMutex;
AccelerationSizeOverride gSizeOverride;

std::mutex gRegistryMutex;
// Keyed by the host address where a structure begins. Lookups need that exact address, so one that
// points inside a structure finds nothing. The ordering by address is what lets forgetStructures
// walk a range.
std::map<const unsigned char*, std::shared_ptr<const AccelerationStructure>> gRegistry;

// Hides the two layouts a caller may use. It may be called for bottom-level inputs only, as
// top-level inputs keep a GPU address in the same union, and i must be below NumDescs.
const D3D12_RAYTRACING_GEOMETRY_DESC& geometryAt(const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& in,
                                                  UINT i) {
  return in.DescsLayout == D3D12_ELEMENTS_LAYOUT_ARRAY_OF_POINTERS ? *in.ppGeometryDescs[i] : in.pGeometryDescs[i];
}

// Counts boxes for procedural geometry. Vertices or indices left over after the last whole
// triangle are dropped: 7 vertices without an index buffer make 2 triangles.
std::uint64_t trianglesOf(const D3D12_RAYTRACING_GEOMETRY_DESC& g) {
  if (g.Type != D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES) return g.AABBs.AABBCount;
  return g.Triangles.IndexFormat == DXGI_FORMAT_UNKNOWN ? g.Triangles.VertexCount / 3 : g.Triangles.IndexCount / 3;
}

}  // namespace acceleration_structure_local
}  // namespace

// --- Sizes -------------------------------------------------------------------------------------------

// The model: a header of 256 bytes, 128 bytes per geometry and 64 bytes per triangle (once compacted
// 64 per geometry and 40 per triangle, without the header), or 128 bytes per instance; scratch of 48 bytes per triangle or 64 per instance for a
// build and 16 per element for an update; everything rounded up to the 256-byte alignment.
AccelerationStructureSizes sizesOf(const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& inputs) {
  AccelerationStructureSizes s;
  if (inputs.Type == D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL) {
    // Three instances give 256 + 384 = 640, rounded to 768 bytes for the result, and 512 each for
    // scratch and update scratch. Compacting a top level gains nothing in this model.
    const std::uint64_t n = inputs.NumDescs;
    s.result = acceleration_structure_local::alignUp(256 + 128 * n);
    s.scratch = acceleration_structure_local::alignUp(256 + 64 * n);
    s.updateScratch = acceleration_structure_local::alignUp(256 + 16 * n);
    s.compacted = s.result;
  } else {
    std::uint64_t triangles = 0;
    for (UINT i = 0; i < inputs.NumDescs; ++i) triangles += acceleration_structure_local::trianglesOf(acceleration_structure_local::geometryAt(inputs, i));
    // The count is widened before the multiplication, which could wrap in 32 bits. One geometry of
    // 100 triangles has a header of 384 and a result of 384 + 6400 = 6784, rounded to 6912; its
    // scratch is 5120 and its update scratch 2048.
    const std::uint64_t header = 256 + 128 * std::uint64_t{inputs.NumDescs};
    s.result = acceleration_structure_local::alignUp(header + 64 * triangles);
    s.scratch = acceleration_structure_local::alignUp(256 + 48 * triangles);
    s.updateScratch = acceleration_structure_local::alignUp(256 + 16 * triangles);
    // Without the compaction flag the compacted size equals the full one, so a compacting copy
    // then saves nothing. With it, the geometry of 100 triangles takes 64 + 4000 = 4064, rounded
    // to 4096.
    s.compacted = (inputs.Flags & D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_ALLOW_COMPACTION)
                      ? acceleration_structure_local::alignUp(64 * std::uint64_t{inputs.NumDescs} + 40 * triangles)
                      : s.result;
  }
  // The override is copied under the lock and called outside it, so it may itself call sizesOf or
  // setAccelerationSizeOverride without a deadlock. It runs last and its values are not rounded
  // again.
  AccelerationSizeOverride change;
  {
    std::lock_guard lock(acceleration_structure_local::gSizeMutex);
    change = acceleration_structure_local::gSizeOverride;
  }
  if (change) change(inputs, s);
  return s;
}

// An empty function brings the plain model back, since sizesOf tests it before the call. Builds
// already recorded keep the sizes they were recorded with.
void setAccelerationSizeOverride(AccelerationSizeOverride change) {
  std::lock_guard lock(acceleration_structure_local::gSizeMutex);
  acceleration_structure_local::gSizeOverride = std::move(change);
}

// Uses the same sizesOf as the recording of a build, so buffers of the sizes reported here pass
// the range checks in runBuild for the same inputs and override. The compacted size is not part of
// this answer; it comes from the post-build information.
void CpuDevice::GetRaytracingAccelerationStructurePrebuildInfo(
    const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS* desc,
    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO* info) {
  if (!desc || !info) return;
  const AccelerationStructureSizes s = sizesOf(*desc);
  info->ResultDataMaxSizeInBytes = s.result;
  info->ScratchDataSizeInBytes = s.scratch;
  info->UpdateScratchDataSizeInBytes = s.updateScratch;
}

// --- Registry ----------------------------------------------------------------------------------------

std::shared_ptr<const AccelerationStructure> structureAt(const unsigned char* memory) {
  if (!memory) return nullptr;
  // The shared pointer is copied while the lock is held, so the caller's structure stays alive
  // even if another thread replaces or forgets it straight afterwards.
  std::lock_guard lock(acceleration_structure_local::gRegistryMutex);
  auto it = acceleration_structure_local::gRegistry.find(memory);
  return it == acceleration_structure_local::gRegistry.end() ? nullptr : it->second;
}

// Replaces whatever was registered at this address, or makes a new entry. Locals are destroyed in
// reverse order, so old has to be declared before the guard for the replaced structure to be
// released outside the lock.
void registerStructure(const unsigned char* memory, std::shared_ptr<const AccelerationStructure> structure) {
  std::shared_ptr<const AccelerationStructure> old;  // released after the lock
  std::lock_guard lock(acceleration_structure_local::gRegistryMutex);
  auto& slot = acceleration_structure_local::gRegistry[memory];
  old = std::move(slot);
  slot = std::move(structure);
}

// Drops the structures that begin in the range of bytes from memory on. With entries at offsets 0,
// 512 and 1024, a range of 1024 bytes removes the first two. Only the registry's references go; a
// structure held elsewhere lives on. As in registerStructure, old is declared before the guard so
// that the releases happen after unlocking.
void forgetStructures(const unsigned char* memory, std::uint64_t bytes) {
  std::vector<std::shared_ptr<const AccelerationStructure>> old;
  std::lock_guard lock(acceleration_structure_local::gRegistryMutex);
  auto it = acceleration_structure_local::gRegistry.lower_bound(memory);
  while (it != acceleration_structure_local::gRegistry.end() && static_cast<std::uint64_t>(it->first - memory) < bytes) {
    old.push_back(std::move(it->second));
    it = acceleration_structure_local::gRegistry.erase(it);
  }
}

std::shared_ptr<const AccelerationStructure> accelerationStructureAt(const void* memory) {
  return structureAt(static_cast<const unsigned char*>(memory));
}

// A structure without a scene does not count, so a caller that gets true may use the scene.
bool isTopLevel(const AccelerationStructure& structure) { return structure.topLevel && structure.scene; }

// --- Commands ----------------------------------------------------------------------------------------

namespace {
namespace acceleration_structure_local {

// A range of device memory named by GPU address, checked when the command runs.
struct DeviceRange {
  // Stays null when the check fails. readTriangles relies on this for empty geometry, where a
  // failed range is no fault.
  unsigned char* data = nullptr;
  bool ok = false;
};

// Resolves an address to host memory and checks that the bytes fit in the buffer. The offset is
// compared first so that width - offset cannot wrap, and no sum is formed that could overflow: at
// offset 1000 of 1024 bytes, a request for 48 is refused because 24 remain. A request for zero
// bytes still fails when the address is zero or belongs to no buffer, so callers with nothing to
// read must allow for that.
DeviceRange rangeAt(CpuDevice* device, D3D12_GPU_VIRTUAL_ADDRESS address, std::uint64_t bytes) {
  std::uint64_t offset = 0;
  CpuResource* r = address ? device->resourceAt(address, &offset) : nullptr;
  if (!r || !r->isBuffer() || !r->memory()) return {};
  const std::uint64_t width = r->GetDesc().Width;
  if (offset > width || bytes > width - offset) return {};
  return {r->memory() + offset, true};
}

// The host address of a GPU virtual address of the device (null when no buffer holds it).
const unsigned char* hostAt(CpuDevice* device, D3D12_GPU_VIRTUAL_ADDRESS address) {
  // No length is checked, unlike in rangeAt, because the result serves as a key of the registry
  // and is not read through.
  std::uint64_t offset = 0;
  CpuResource* r = address ? device->resourceAt(address, &offset) : nullptr;
  return r && r->isBuffer() && r->memory() ? r->memory() + offset : nullptr;
}

std::string hexAddress(D3D12_GPU_VIRTUAL_ADDRESS a) { return "0x" + formatHex(a); }

// The recorded copy of a build description: the geometry descriptions are copied, since the caller's
// arrays need not outlive the recording.
struct RecordedBuild {
  // Once recorded, its pGeometryDescs points into geometries below. A copy of this struct would
  // still point into the first one's vector, so the command shares one object instead.
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC desc{};
  // Stays empty for a top level, whose instance records are read from device memory when the
  // command runs.
  std::vector<D3D12_RAYTRACING_GEOMETRY_DESC> geometries;
  std::vector<D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC> postbuild;
};

// Fills out with pointers straight into device memory, so no vertex or index is copied here and
// the buffers must stay in place until the scene builder has returned. A false result means the
// fault is already raised and the caller only has to stop.
bool readTriangles(ExecutionContext& ctx, const D3D12_RAYTRACING_GEOMETRY_DESC& g, TriangleSource& out) {
  const auto& t = g.Triangles;
  if (g.Type != D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES) {
    ctx.fault("BuildRaytracingAccelerationStructure procedural geometry is not offered by this device");
    return false;
  }
  // A position is three 32-bit floats, hence the smallest stride of 12 bytes.
  if (t.VertexFormat != DXGI_FORMAT_R32G32B32_FLOAT ||
      (t.IndexFormat != DXGI_FORMAT_UNKNOWN && t.IndexFormat != DXGI_FORMAT_R32_UINT &&
       t.IndexFormat != DXGI_FORMAT_R16_UINT) ||
      t.VertexBuffer.StrideInBytes < 12) {
    ctx.fault("BuildRaytracingAccelerationStructure unsupported vertex or index format");
    return false;
  }
  out.vertexCount = t.VertexCount;
  out.vertexStride = t.VertexBuffer.StrideInBytes;
  out.opaque = (g.Flags & D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE) != 0;
  // The last vertex needs only its 12 position bytes, not a whole stride: 3 vertices at stride 32
  // need 2 * 32 + 12 = 76 bytes. Zero vertices are handled apart because the count minus one would
  // wrap.
  const std::uint64_t vertexBytes = t.VertexCount == 0 ? 0 : (std::uint64_t{t.VertexCount} - 1) * out.vertexStride + 12;
  const DeviceRange vertices = rangeAt(ctx.device, t.VertexBuffer.StartAddress, vertexBytes);
  if (t.VertexCount > 0 && !vertices.ok) {
    ctx.fault("BuildRaytracingAccelerationStructure vertex buffer out of range address=" +
              hexAddress(t.VertexBuffer.StartAddress) + " vertices=" + formatUInt(t.VertexCount));
    return false;
  }
  out.vertices = vertices.data;
  if (t.IndexFormat == DXGI_FORMAT_UNKNOWN) {
    out.triangleCount = t.VertexCount / 3;
  } else {
    out.triangleCount = t.IndexCount / 3;
    out.indexFormat = t.IndexFormat;
    // Measured in whole triangles, so leftover indices need not be in range: 10 indices of 16 bits
    // make 3 triangles and 18 bytes.
    const std::uint64_t indexBytes = std::uint64_t{out.triangleCount} * 3 * (t.IndexFormat == DXGI_FORMAT_R16_UINT ? 2 : 4);
    const DeviceRange indices = rangeAt(ctx.device, t.IndexBuffer, indexBytes);
    if (indexBytes > 0 && !indices.ok) {
      ctx.fault("BuildRaytracingAccelerationStructure index buffer out of range address=" + hexAddress(t.IndexBuffer) +
                " indices=" + formatUInt(t.IndexCount));
      return false;
    }
    out.indices = indices.data;
    if (!out.indices) out.triangleCount = 0;
  }
  // With no vertices the range may have failed without a fault, while the index count can still
  // ask for triangles. Clearing the count keeps the builder from following a null pointer.
  if (!out.vertices) out.triangleCount = 0;
  // A zero address means no transform and leaves out.transform unset. Otherwise the 12 floats are
  // copied, so the source does not refer to the transform buffer.
  if (t.Transform3x4) {
    const DeviceRange m = rangeAt(ctx.device, t.Transform3x4, 48);
    if (!m.ok) {
      ctx.fault("BuildRaytracingAccelerationStructure transform out of range address=" + hexAddress(t.Transform3x4));
      return false;
    }
    std::array<float, 12> matrix;
    std::memcpy(matrix.data(), m.data, 48);
    out.transform = matrix;
  }
  return true;
}

// Reads the instance records in either layout: 64-byte records in a row, or a table of 8-byte GPU
// addresses that each name one record. The table is checked once as a whole, and in the second
// layout each record is checked as well. As in readTriangles, false means that a fault was raised.
bool readInstances(ExecutionContext& ctx, const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& in, std::vector<InstanceSource>& out) {
  const std::uint64_t n = in.NumDescs;
  // One entry per description, in the same order. An instance without a usable bottom level keeps
  // its entry with no bottomLevel set, so the ones after it do not move up.
  out.resize(n);
  const bool pointers = in.DescsLayout == D3D12_ELEMENTS_LAYOUT_ARRAY_OF_POINTERS;
  // The product is formed in 64 bits and cannot wrap with a 32-bit count. A range that fails for
  // zero instances is accepted below.
  const DeviceRange table = rangeAt(ctx.device, in.InstanceDescs, n * (pointers ? 8 : 64));
  if (n > 0 && !table.ok) {
    ctx.fault("BuildRaytracingAccelerationStructure instance descriptions out of range address=" +
              hexAddress(in.InstanceDescs) + " instances=" + formatUInt(n));
    return false;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    D3D12_RAYTRACING_INSTANCE_DESC d;
    if (pointers) {
      D3D12_GPU_VIRTUAL_ADDRESS at;
      // Copied bytewise because an address in the buffer need not be aligned for a direct read.
      std::memcpy(&at, table.data + 8 * i, 8);
      const DeviceRange one = rangeAt(ctx.device, at, 64);
      if (!one.ok) {
        ctx.fault("BuildRaytracingAccelerationStructure instance description out of range address=" + hexAddress(at));
        return false;
      }
      std::memcpy(&d, one.data, 64);
    } else {
      std::memcpy(&d, table.data + 64 * i, 64);
    }
    InstanceSource& s = out[i];
    std::memcpy(s.transform, d.Transform, 48);
    s.instanceId = d.InstanceID;
    s.mask = d.InstanceMask;
    s.flags = d.Flags;
    s.contribution = d.InstanceContributionToHitGroupIndex;
    // A null address, or one that holds no bottom-level structure, leaves the instance out.
    if (d.AccelerationStructure) {
      // Looked up when the command runs, so a bottom level built earlier in the same command list
      // is found. A top-level structure at the address is ignored.
      auto bottom = structureAt(hostAt(ctx.device, d.AccelerationStructure));
      if (bottom && !bottom->topLevel && bottom->scene) s.bottomLevel = std::move(bottom);
    }
  }
  return true;
}

// Writes one record per source, packed in the order of the sources, and is shared by builds and
// the separate emit command; what names the command in the fault text. The sources must not be
// null.
void writePostbuild(ExecutionContext& ctx,
                    const D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC& desc,
                    const std::vector<std::shared_ptr<const AccelerationStructure>>& sources, const char* what) {
  const bool serialization = desc.InfoType == D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_SERIALIZATION;
  const std::uint64_t stride = serialization ? 16 : 8;
  const DeviceRange to = rangeAt(ctx.device, desc.DestBuffer, stride * sources.size());
  // The current size is the highest kind known here, so a greater value is refused before the
  // switch, whose default case handles it. An empty list of sources still needs a valid
  // destination address.
  if (!to.ok || desc.InfoType > D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_CURRENT_SIZE) {
    ctx.fault(std::string(what) + " post-build information out of range address=" + hexAddress(desc.DestBuffer));
    return;
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const AccelerationStructure& s = *sources[i];
    // Only stride bytes are copied out, so the second word reaches memory for serialization alone.
    std::uint64_t words[2] = {0, 0};
    switch (desc.InfoType) {
      case D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_COMPACTED_SIZE: words[0] = s.compactedBytes; break;
      case D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_TOOLS_VISUALIZATION: words[0] = 2 * s.currentBytes; break;
      case D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_SERIALIZATION:
        // A top level of 3 instances and 768 bytes reports 832 bytes and the count 3; a bottom
        // level reports the count 0.
        words[0] = s.currentBytes + 64;
        words[1] = s.topLevel ? s.elementCount : 0;
        break;
      default: words[0] = s.currentBytes; break;
    }
    std::memcpy(to.data + stride * i, words, stride);
  }
}

// Carries out a recorded build in three stages: check the ranges, read the inputs and make the
// scene, then register the result and write the post-build information. Until the checks are
// passed nothing has changed, so a fault there leaves the registry as it was. A fault after the
// old destination has been forgotten leaves no structure at that address.
void runBuild(ExecutionContext& ctx, const RecordedBuild& build,
              const AccelerationStructureSizes& sizes) {
  const auto& desc = build.desc;
  const auto& in = desc.Inputs;
  const bool update = (in.Flags & D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PERFORM_UPDATE) != 0;
  const bool topLevel = in.Type == D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL;

  if (desc.DestAccelerationStructureData % kAlign != 0 || !rangeAt(ctx.device, desc.DestAccelerationStructureData, sizes.result).ok) {
    ctx.fault("BuildRaytracingAccelerationStructure destination out of range address=" +
              hexAddress(desc.DestAccelerationStructureData) + " bytes=" + formatUInt(sizes.result));
    return;
  }
  // An update is held to its own, usually smaller, scratch size. The scratch range is only
  // checked; the scene builders are not given it.
  const std::uint64_t scratchBytes = update ? sizes.updateScratch : sizes.scratch;
  if (!rangeAt(ctx.device, desc.ScratchAccelerationStructureData, scratchBytes).ok) {
    ctx.fault("BuildRaytracingAccelerationStructure scratch out of range address=" +
              hexAddress(desc.ScratchAccelerationStructureData) + " bytes=" + formatUInt(scratchBytes));
    return;
  }
  std::shared_ptr<const AccelerationStructure> source;
  if (update) {
    // The source must be of the same level and must have been built with the flag that allows
    // updates. Holding it in a shared pointer keeps it alive to the end of the command.
    source = structureAt(hostAt(ctx.device, desc.SourceAccelerationStructureData));
    if (!source || source->topLevel != topLevel ||
        !(source->flags & D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_ALLOW_UPDATE)) {
      ctx.fault("BuildRaytracingAccelerationStructure update without an updatable source address=" +
                hexAddress(desc.SourceAccelerationStructureData));
      return;
    }
  }

  auto made = std::make_shared<AccelerationStructure>();
  made->topLevel = topLevel;
  // Performing an update describes this one command, not the structure, so that flag is removed.
  // The flag allowing updates stays, as a later update tests it.
  made->flags = static_cast<D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS>(
      in.Flags & ~D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PERFORM_UPDATE);
  made->currentBytes = sizes.result;
  made->compactedBytes = sizes.compacted;
  const bool updatable = (in.Flags & D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_ALLOW_UPDATE) != 0;
  // An update changes the source's scene in place when it is the destination and no copy shares the
  // scene; otherwise it is built anew from the same inputs.
  const bool inPlace = update && desc.SourceAccelerationStructureData == desc.DestAccelerationStructureData &&
                       source->scene.use_count() == 1;
  // A build overwrites its destination, so whatever was built there before is gone from here on (an
  // update in place reads it first). Letting it go now gives its memory back before the new structure
  // takes as much again; instances of top levels that still use it keep it alive.
  if (!(update && desc.SourceAccelerationStructureData == desc.DestAccelerationStructureData)) {
    // One byte is enough to match the entry that begins exactly here.
    forgetStructures(hostAt(ctx.device, desc.DestAccelerationStructureData), 1);
  }
  // Reading and building allocate memory and may throw; the exception becomes a fault of the
  // command instead of leaving it.
  try {
    if (topLevel) {
      std::vector<InstanceSource> instances;
      if (!readInstances(ctx, in, instances)) return;
      made->elementCount = in.NumDescs;
      // The scene can be changed although source points to a const structure, because the const
      // covers the pointer and not the scene behind it. When the update reports false, a new scene
      // is built from the instances already read.
      if (inPlace && updateInstanceScene(*source->scene, instances)) {
        made = nullptr;
      } else {
        made->scene = buildInstanceScene(instances, qualityOf(in.Flags));
      }
    } else {
      // One source per recorded geometry, in the same order. The first that cannot be read ends
      // the build.
      std::vector<TriangleSource> geometries(build.geometries.size());
      std::uint64_t triangles = 0;
      for (std::size_t i = 0; i < geometries.size(); ++i) {
        if (!readTriangles(ctx, build.geometries[i], geometries[i])) return;
        triangles += geometries[i].triangleCount;
      }
      // Summed in 64 bits and capped, since the stored count has 32 bits.
      made->elementCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(triangles, UINT32_MAX));
      made->geometryCount = static_cast<std::uint32_t>(geometries.size());
      // Works like the instance case: a refit in place discards made, and a false result leads to
      // a full build.
      if (inPlace && refitTriangleScene(*source->scene, geometries)) {
        made = nullptr;
      } else {
        made->scene = buildTriangleScene(geometries, qualityOf(in.Flags), updatable);
      }
    }
  } catch (const std::exception& e) {
    ctx.fault(std::string("BuildRaytracingAccelerationStructure failed: ") + e.what());
    return;
  }
  // An update in place keeps the registered structure, whose scene it changed.
  std::shared_ptr<const AccelerationStructure> result = made ? std::shared_ptr<const AccelerationStructure>(made) : source;
  // Registered only when the scene is complete, so until then a lookup at a new destination finds
  // nothing rather than an unfinished structure.
  if (made) registerStructure(hostAt(ctx.device, desc.DestAccelerationStructureData), made);
  // After an update in place result is the source, so the sizes written are those stored when it
  // was built.
  for (const auto& p : build.postbuild) {
    writePostbuild(ctx, p, {result}, "BuildRaytracingAccelerationStructure");
  }
}

// Finds the buffers a command touches, for the list that goes to record. Addresses that are zero
// or belong to no resource are skipped without a fault, and a buffer that holds several of the
// addresses appears several times.
std::vector<IUnknown*> buffersAt(CpuDevice* device, std::initializer_list<D3D12_GPU_VIRTUAL_ADDRESS> addresses) {
  std::vector<IUnknown*> found;
  for (D3D12_GPU_VIRTUAL_ADDRESS a : addresses) {
    if (CpuResource* r = a ? device->resourceAt(a, nullptr) : nullptr) found.push_back(r);
  }
  return found;
}

}  // namespace acceleration_structure_local
}  // namespace

// Copies everything the caller passed by pointer, while the contents of device buffers are left to
// be read by runBuild. A null description records nothing.
void CpuCommandList::BuildRaytracingAccelerationStructure(
    const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC* desc, UINT numPostbuildInfoDescs,
    const D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC* postbuildInfoDescs) {
  if (!desc) return;
  auto build = std::make_shared<acceleration_structure_local::RecordedBuild>();
  build->desc = *desc;
  auto& in = build->desc.Inputs;
  std::vector<IUnknown*> uses = acceleration_structure_local::buffersAt(device(), {desc->DestAccelerationStructureData,
                                                      desc->ScratchAccelerationStructureData,
                                                      desc->SourceAccelerationStructureData});
  // Only a bottom level has host pointers to geometry descriptions. For a top level the same union
  // holds a GPU address, which must not be followed here.
  if (in.Type == D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL) {
    for (UINT i = 0; i < in.NumDescs; ++i) {
      const D3D12_RAYTRACING_GEOMETRY_DESC& g = acceleration_structure_local::geometryAt(desc->Inputs, i);
      build->geometries.push_back(g);
      if (g.Type == D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES) {
        for (IUnknown* r : acceleration_structure_local::buffersAt(device(), {g.Triangles.VertexBuffer.StartAddress, g.Triangles.IndexBuffer,
                                                 g.Triangles.Transform3x4})) {
          uses.push_back(r);
        }
      }
    }
    // Points the copied inputs at the copied geometries, whichever layout the caller used. This
    // has to follow the loop, since push_back may move the vector's storage.
    in.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
    in.pGeometryDescs = build->geometries.data();
  } else {
    for (IUnknown* r : acceleration_structure_local::buffersAt(device(), {in.InstanceDescs})) uses.push_back(r);
  }
  for (UINT i = 0; i < numPostbuildInfoDescs && postbuildInfoDescs; ++i) {
    build->postbuild.push_back(postbuildInfoDescs[i]);
    for (IUnknown* r : acceleration_structure_local::buffersAt(device(), {postbuildInfoDescs[i].DestBuffer})) uses.push_back(r);
  }
  // Taken from the repaired copy and fixed at recording, so a later change of the override does
  // not affect this command.
  const AccelerationStructureSizes sizes = sizesOf(in);
  // Capturing the shared pointer keeps the one RecordedBuild, and the geometries its description
  // points to, alive as long as the command.
  record([build, sizes](ExecutionContext& ctx) { acceleration_structure_local::runBuild(ctx, *build, sizes); }, uses);
}

// The source addresses are copied now but looked up when the command runs, so structures built
// earlier in the same list are found.
void CpuCommandList::EmitRaytracingAccelerationStructurePostbuildInfo(
    const D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC* desc, UINT numSourceAccelerationStructures,
    const D3D12_GPU_VIRTUAL_ADDRESS* sourceAccelerationStructureData) {
  if (!desc) return;
  const D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC info = *desc;
  std::vector<D3D12_GPU_VIRTUAL_ADDRESS> sources;
  for (UINT i = 0; i < numSourceAccelerationStructures && sourceAccelerationStructureData; ++i) {
    sources.push_back(sourceAccelerationStructureData[i]);
  }
  record(
      [info, sources](ExecutionContext& ctx) {
        // Every source is found before anything is written, so a missing one faults and leaves the
        // destination buffer untouched.
        std::vector<std::shared_ptr<const AccelerationStructure>> found;
        for (D3D12_GPU_VIRTUAL_ADDRESS a : sources) {
          auto s = structureAt(acceleration_structure_local::hostAt(ctx.device, a));
          if (!s) {
            ctx.fault("EmitRaytracingAccelerationStructurePostbuildInfo no structure at address=" + acceleration_structure_local::hexAddress(a));
            return;
          }
          found.push_back(std::move(s));
        }
        acceleration_structure_local::writePostbuild(ctx, info, found, "EmitRaytracingAccelerationStructurePostbuildInfo");
      },
      acceleration_structure_local::buffersAt(device(), {info.DestBuffer}));
}

// Offers cloning and compacting; other modes raise a fault. No scene is rebuilt: the destination
// gets a structure of its own that refers to the source's scene.
void CpuCommandList::CopyRaytracingAccelerationStructure(D3D12_GPU_VIRTUAL_ADDRESS destAccelerationStructureData,
                                                         D3D12_GPU_VIRTUAL_ADDRESS sourceAccelerationStructureData,
                                                         D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE mode) {
  const D3D12_GPU_VIRTUAL_ADDRESS to = destAccelerationStructureData;
  const D3D12_GPU_VIRTUAL_ADDRESS from = sourceAccelerationStructureData;
  record(
      [to, from, mode](ExecutionContext& ctx) {
        auto source = structureAt(acceleration_structure_local::hostAt(ctx.device, from));
        if (!source || (mode != D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE_CLONE &&
                        mode != D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE_COMPACT)) {
          ctx.fault("CopyRaytracingAccelerationStructure without a structure to copy source=" + acceleration_structure_local::hexAddress(from) +
                    " mode=" + formatUInt(mode));
          return;
        }
        // This copies the pointer to the scene, which raises its use count above one. That count
        // is what stops runBuild from updating either structure in place.
        auto copy = std::make_shared<AccelerationStructure>(*source);
        // Done before the range check, so a compacted copy needs only the smaller space, such as
        // 4096 bytes instead of 6912. The compacted size itself is kept, so compacting again
        // shrinks nothing further.
        if (mode == D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE_COMPACT) copy->currentBytes = source->compactedBytes;
        if (to % acceleration_structure_local::kAlign != 0 || !acceleration_structure_local::rangeAt(ctx.device, to, copy->currentBytes).ok) {
          ctx.fault("CopyRaytracingAccelerationStructure destination out of range address=" + acceleration_structure_local::hexAddress(to) +
                    " bytes=" + formatUInt(copy->currentBytes));
          return;
        }
        // The copy shares the scene; an update of either one builds its own scene first.
        registerStructure(acceleration_structure_local::hostAt(ctx.device, to), std::move(copy));
      },
      acceleration_structure_local::buffersAt(device(), {to, from}));
}

// Looks up a GPU address outside a command, so it sees builds that have run and not those merely
// recorded. Null comes back when no CPU device stands behind the interface or no structure begins
// at the address.
std::shared_ptr<const AccelerationStructure> accelerationStructureAt(ID3D12Device* device, std::uint64_t gpuAddress) {
  CpuDevice* d = cpuObject<CpuDevice>(device);
  return d ? structureAt(acceleration_structure_local::hostAt(d, gpuAddress)) : nullptr;
}

}  // namespace platform::cpu_device
