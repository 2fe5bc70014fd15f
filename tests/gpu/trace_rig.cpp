/*
 * Builds small triangle scenes in memory and runs a Direct3D 12 ray tracing compute kernel on
 * them, so a test can compare the pixels read back with values it works out on the CPU. The free
 * functions make meshes, packed words, lighting and cameras, and a test stores their results in a
 * Rig. The first dispatch calls build(), which uploads the scene once; later changes to meshes,
 * instances or tables are not picked up. The frame, lighting, clip and rootUavs fields are read
 * again by record() at every dispatch, so they may change between calls. Each dispatch waits for
 * the GPU before it returns.
 */
#include "trace_rig.h"

#include "platform/half_float.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numbers>

namespace trace_test {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Copies the bit pattern instead of converting the value, so 1.0f becomes 0x3F800000. The word
// tables below mix floats and integers this way.
std::uint32_t bits(float v) {
  std::uint32_t w;
  std::memcpy(&w, &v, 4);
  return w;
}

// The vector must have a length above zero, since each component is divided by it.
std::array<float, 3> normalized(std::array<float, 3> v) {
  const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / l, v[1] / l, v[2] / l};
}

// Right-handed cross product: (1,0,0) with (0,1,0) gives (0,0,1). Winding, camera axes and
// triangle areas below all depend on this order of arguments.
std::array<float, 3> crossed(std::array<float, 3> a, std::array<float, 3> b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

}  // namespace

// Takes linear colour, applies the sRGB curve and packs red in the lowest byte. Alpha is stored as
// given, without the curve: (1, 0, 0) with alpha 255 gives 0xFF0000FF.
std::uint32_t colourWord(float r, float g, float b, std::uint8_t alpha) {
  auto encode = [](float c) {
    // Without the clamp a channel above 1 would exceed 255 and spill into its neighbour's bits.
    c = std::clamp(c, 0.0f, 1.0f);
    const float e = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
    return static_cast<std::uint32_t>(e * 255.0f + 0.5f);
  };
  return encode(r) | (encode(g) << 8) | (encode(b) << 16) | (std::uint32_t{alpha} << 24);
}

// Lays out rings + 1 circles of segments vertices from the +z pole to the -z pole, with each pole
// repeated once per segment. This gives 2 * segments * (rings - 1) triangles: 4 rings and 8
// segments make 40 vertices and 48 triangles.
Mesh sphere(float cx, float cy, float cz, float radius, std::uint32_t colour, std::uint32_t faceWord, int rings,
            int segments) {
  Mesh m;
  for (int r = 0; r <= rings; ++r) {
    const float theta = kPi * r / rings;
    for (int s = 0; s < segments; ++s) {
      const float phi = 2.0f * kPi * s / segments;
      m.positions.insert(m.positions.end(), {cx + radius * std::sin(theta) * std::cos(phi),
                                             cy + radius * std::sin(theta) * std::sin(phi), cz + radius * std::cos(theta)});
    }
  }
  // The modulo joins the last segment to the first, so the seam reuses vertices and at(r,
  // segments) equals at(r, 0).
  auto at = [&](int r, int s) { return static_cast<std::uint32_t>(r * segments + (s % segments)); };
  for (int r = 0; r < rings; ++r) {
    for (int s = 0; s < segments; ++s) {
      // Outward: (down the ring, along the segment) is counter-clockwise seen from outside.
      if (r > 0) m.indices.insert(m.indices.end(), {at(r, s), at(r + 1, s), at(r, s + 1)});
      // The two conditions leave out the triangles that would collapse at a pole, where
      // neighbouring segments share one point: the first kind on the top ring, the second on the
      // bottom ring.
      if (r + 1 < rings) m.indices.insert(m.indices.end(), {at(r, s + 1), at(r + 1, s), at(r + 1, s + 1)});
    }
  }
  // Colours and face words are per triangle, not per vertex. Normals and texture coordinates stay
  // empty, and build() fills zeros for them.
  const std::size_t triangles = m.indices.size() / 3;
  m.colours.assign(triangles, colour);
  m.faceWords.assign(triangles, faceWord);
  return m;
}

// A parallelogram with corner c and edges a and b. Its front normal points along a cross b, so a =
// (1,0,0) and b = (0,1,0) face +z; swapping a and b turns it over.
Mesh quad(std::array<float, 3> c, std::array<float, 3> a, std::array<float, 3> b, std::uint32_t colour,
          std::uint32_t faceWord) {
  Mesh m;
  for (int k = 0; k < 3; ++k) m.positions.push_back(c[k]);
  for (int k = 0; k < 3; ++k) m.positions.push_back(c[k] + a[k]);
  for (int k = 0; k < 3; ++k) m.positions.push_back(c[k] + a[k] + b[k]);
  for (int k = 0; k < 3; ++k) m.positions.push_back(c[k] + b[k]);
  // Both triangles start at corner 0 and keep the same winding. The uvs below follow this index
  // order, three words per triangle, not the four vertices.
  m.indices = {0, 1, 2, 0, 2, 3};
  m.colours = {colour, colour};
  m.faceWords = {faceWord, faceWord};
  // The corners' texture coordinates: c (0, 0), c + a (1, 0), c + a + b (1, 1), c + b (0, 1).
  m.uvs = {uvWord(0, 0), uvWord(1, 0), uvWord(1, 1), uvWord(0, 0), uvWord(1, 1), uvWord(0, 1)};
  return m;
}

// A layer is 28 words holding float bit patterns. Words not set here stay zero, which reads as 0
// both as a float and as an integer.
std::vector<std::uint32_t> defaultLayer() {
  std::vector<std::uint32_t> l(28, 0);
  setWord(l, 0, 1.33f);
  for (int w : {1, 2, 3, 20, 21, 22}) setWord(l, w, 1.0f);
  setWord(l, 23, 1.5f);
  return l;
}

// Overwrites one word in place without growing the layer, so word must be below layer.size().
void setWord(std::vector<std::uint32_t>& layer, int word, float value) { layer[static_cast<std::size_t>(word)] = bits(value); }

LightingConstants defaultLighting(float pathDepth) {
  LightingSettings s;
  s.pathDepth = pathDepth;
  s.sunIntensity = 0.0f;  // the sun shines in every sky mode: only where a test turns it on
  const PostConstants post = fillPostConstants(s, 0, 0, false);
  LightingConstants l;
  // Copies the post constants over the start of the lighting block, so PostConstants must fit
  // inside LightingConstants and match its leading layout.
  std::memcpy(static_cast<void*>(&l), &post, sizeof(post));
  return l;
}

// The offset counts bytes, not fields, and must name a four-byte float inside the block. The new
// value reaches the GPU with the next dispatch.
void setLighting(LightingConstants& l, std::size_t offset, float value) {
  std::memcpy(reinterpret_cast<unsigned char*>(&l) + offset, &value, sizeof value);
}

// Builds an orthonormal camera basis with z as world up; eye and target must differ. From (0,0,5)
// to the origin, forward is (0,0,-1), right is (1,0,0) and up is (0,1,0).
void lookAt(FrameBlock& f, std::array<float, 3> eye, std::array<float, 3> target, float fovDegrees,
            std::uint32_t width, std::uint32_t height) {
  const std::array<float, 3> forward = normalized({target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]});
  std::array<float, 3> up{0, 0, 1};
  // Within about 2.6 degrees of vertical, forward and z are nearly parallel and their cross
  // product almost vanishes, so y takes over as the reference.
  if (std::abs(forward[2]) > 0.999f) up = {0, 1, 0};
  const std::array<float, 3> right = normalized(crossed(forward, up));
  // Needs no normalizing, because right and forward are already unit length and perpendicular.
  const std::array<float, 3> trueUp = crossed(right, forward);
  for (int k = 0; k < 3; ++k) {
    f.eye[k] = eye[k];
    f.forward[k] = forward[k];
    f.right[k] = right[k];
    f.up[k] = trueUp[k];
  }
  f.aspect = static_cast<float>(width) / height;
  // The lens model takes the horizontal half-angle.
  f.tanHalfFov = std::tan(fovDegrees * kPi / 360.0f) * f.aspect;
  f.traceWidth = width;
  f.traceHeight = height;
  // These two resets mean a test that sets a pick pixel or a highlighted object must do so after
  // calling lookAt.
  f.pickPixel = 0xffffffffu;
  f.highlightObject = 0xffffffffu;
}

// Looks straight down at the origin through an orthographic camera that spans width world units.
// Pass the same width to floorPoint to find where a pixel lands.
void topView(Rig& rig, float width) {
  lookAt(rig.frame, {0, 0, 5}, {0, 0, 0}, 40.0f, rig.width, rig.height);
  setLighting(rig.lighting, kernels::lighting::cameraProjection, 1.0f);
  setLighting(rig.lighting, kernels::lighting::orthoWidth, width);
}

// Maps a pixel centre to world x and y for the camera topView sets, so call that first; the eye
// position is not added, which assumes it is above the origin. Rows run downwards, hence the minus
// on up. In a 64 by 64 rig with width 4, pixel (0, 0) lands at (-1.96875, 1.96875).
std::array<double, 2> floorPoint(const Rig& rig, std::uint32_t x, std::uint32_t y, float width) {
  const double px = (x + 0.5) / rig.width * 2 - 1, py = (y + 0.5) / rig.height * 2 - 1;
  const double half = width * 0.5, aspect = static_cast<double>(rig.width) / rig.height;
  std::array<double, 2> p{};
  for (int k = 0; k < 2; ++k) p[k] = rig.frame.right[k] * px * half - rig.frame.up[k] * py / aspect * half;
  return p;
}

// Makes one 20-word record per triangle behind a header record, taking every triangle whatever its
// face word says. Positions are used as stored, without an instance transform. Word 3 holds the
// running area including the triangle itself: a unit square quad gives 0.5 then 1.0, with total
// 1.0 and count 2 in the header.
std::vector<std::array<std::uint32_t, 20>> emitterTable(const Mesh& mesh, std::uint32_t instance) {
  std::vector<std::array<std::uint32_t, 20>> table(1);
  // Summed in double so that many small areas don't lose precision before the cast to float.
  double total = 0;
  for (std::size_t f = 0; f < mesh.indices.size() / 3; ++f) {
    std::array<float, 3> c[3];
    for (int k = 0; k < 3; ++k) {
      for (int a = 0; a < 3; ++a) c[k][static_cast<std::size_t>(a)] = mesh.positions[3 * mesh.indices[3 * f + k] + a];
    }
    const std::array<float, 3> e1{c[1][0] - c[0][0], c[1][1] - c[0][1], c[1][2] - c[0][2]};
    const std::array<float, 3> e2{c[2][0] - c[0][0], c[2][1] - c[0][1], c[2][2] - c[0][2]};
    const std::array<float, 3> n = crossed(e1, e2);
    // Half the length of the cross product of two edges is the triangle's area.
    total += 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    std::array<std::uint32_t, 20> r{};
    for (int a = 0; a < 3; ++a) {
      r[static_cast<std::size_t>(a)] = bits(c[0][a]);
      r[static_cast<std::size_t>(4 + a)] = bits(e1[a]);
      r[static_cast<std::size_t>(8 + a)] = bits(e2[a]);
    }
    r[3] = bits(static_cast<float>(total));
    // Keeps only the low 16 bits, which drops the upper flags such as bit 30 that build() tests.
    r[7] = mesh.faceWords[f] & 0xffffu;
    r[11] = instance;
    r[18] = static_cast<std::uint32_t>(f);
    table.push_back(r);
  }
  // The header can be filled only now that the total is known; the count leaves out the header
  // itself.
  table[0][3] = bits(static_cast<float>(total));
  table[0][7] = static_cast<std::uint32_t>(table.size() - 1);
  return table;
}

// Packs u in the low half and v in the high half as 16-bit floats: (1, 0) gives 0x00003C00 and (0,
// 1) gives 0x3C000000.
std::uint32_t uvWord(float u, float v) {
  return std::uint32_t{platform::floatToHalf(u)} | (std::uint32_t{platform::floatToHalf(v)} << 16);
}

// Gives every texel the same colour and a fourth channel of 1. It makes no alias table; that is a
// separate Rig field.
std::vector<float> uniformEnvironment(float r, float g, float b) {
  std::vector<float> map(environment_map::kFloats);
  for (std::size_t i = 0; i < environment_map::kTexels; ++i) {
    map[4 * i] = r;
    map[4 * i + 1] = g;
    map[4 * i + 2] = b;
    map[4 * i + 3] = 1.0f;
  }
  return map;
}

// Only seeds the frame block. GPU scene work waits for the first dispatch, so a test can fill the
// other fields after construction. The height must not be zero.
Rig::Rig(std::uint32_t w, std::uint32_t h) : width(w), height(h) {
  frame.traceWidth = w;
  frame.traceHeight = h;
  frame.aspect = static_cast<float>(w) / h;
  frame.pickPixel = 0xffffffffu;
  frame.highlightObject = 0xffffffffu;
}

// Keeps a reference because command lists and root bindings hold bare GPU addresses, which do not
// keep a resource alive.
ComPtr<ID3D12Resource> Rig::upload(const void* data, std::size_t bytes) {
  ComPtr<ID3D12Resource> r = gpu.upload(data, bytes);
  keep_.push_back(r);
  return r;
}

// Expects tightly packed rows and makes a single-mip texture. The copy is only recorded here and
// runs when the list is submitted.
ComPtr<ID3D12Resource> Rig::texture(const void* data, UINT w, UINT h, DXGI_FORMAT format, UINT texelBytes) {
  const D3D12_RESOURCE_DESC desc = d3d12::texture2DDesc(format, w, h, 1, 1);
  ComPtr<ID3D12Resource> tex = gpu.resource(desc, D3D12_RESOURCE_STATE_COPY_DEST);
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
  UINT64 total = 0;
  gpu.device->GetCopyableFootprints(&desc, 0, 1, 0, &fp, nullptr, nullptr, &total);
  std::vector<std::uint8_t> staged(total);
  for (UINT y = 0; y < h; ++y) {
    // Direct3D 12 aligns each staged row to 256 bytes, so rows are copied one by one: a single
    // 8-byte texel still has a row pitch of 256.
    std::memcpy(staged.data() + fp.Offset + std::size_t{y} * fp.Footprint.RowPitch,
                static_cast<const std::uint8_t*>(data) + std::size_t{y} * w * texelBytes, std::size_t{w} * texelBytes);
  }
  ComPtr<ID3D12Resource> source = upload(staged.data(), staged.size());
  d3d12::copyFootprintsToTexture(gpu.list.Get(), tex.Get(), source.Get(), &fp, 1);
  keep_.push_back(tex);
  return tex;
}

// Turns the public fields into GPU resources, and needs at least one mesh. It returns void because
// the ASSERT macros leave the function on failure; built_ is set only once everything has passed.
void Rig::build() {
  ComPtr<ID3D12GraphicsCommandList4> list4;
  ComPtr<ID3D12Device5> device5;
  ASSERT_EQ(gpu.list->QueryInterface(IID_PPV_ARGS(list4.GetAddressOf())), S_OK);
  ASSERT_EQ(gpu.device->QueryInterface(IID_PPV_ARGS(device5.GetAddressOf())), S_OK);

  std::vector<float> positions;
  std::vector<std::uint32_t> indices, colours, faces, normals, meshOffsets;
  // Joins all meshes into shared arrays and notes each one's first vertex and first triangle. A
  // quad followed by a 4-ring sphere gives the offsets 0, 0, 4, 2. Every mesh needs exactly one
  // colour and one face word per triangle, or the data of the meshes after it would shift.
  for (const Mesh& m : meshes) {
    meshOffsets.push_back(static_cast<std::uint32_t>(positions.size() / 3));
    meshOffsets.push_back(static_cast<std::uint32_t>(indices.size() / 3));
    positions.insert(positions.end(), m.positions.begin(), m.positions.end());
    indices.insert(indices.end(), m.indices.begin(), m.indices.end());
    colours.insert(colours.end(), m.colours.begin(), m.colours.end());
    for (std::size_t t = 0; t < m.faceWords.size(); ++t) {
      // A triangle gets texture coordinates only if all three of its corner words exist; otherwise
      // they are zero. Each face entry is four words, with the face word last.
      const bool uv = m.uvs.size() >= 3 * (t + 1);
      faces.insert(faces.end(), {uv ? m.uvs[3 * t] : 0u, uv ? m.uvs[3 * t + 1] : 0u, uv ? m.uvs[3 * t + 2] : 0u, m.faceWords[t]});
    }
    // Normals take one word per triangle corner, so a mesh without them still needs zeros to keep
    // later meshes aligned.
    if (m.normals.empty()) {
      normals.insert(normals.end(), m.indices.size(), 0u);
    } else {
      normals.insert(normals.end(), m.normals.begin(), m.normals.end());
    }
  }
  const auto positionBuffer = upload(positions.data(), positions.size() * 4);
  const auto indexBuffer = upload(indices.data(), indices.size() * 4);

  // One bottom level per mesh.
  std::vector<ComPtr<ID3D12Resource>> blas;
  // Scratch buffers must outlive the GPU builds. They are released when this function returns,
  // after the submit and wait near its end.
  std::vector<ComPtr<ID3D12Resource>> scratch;
  auto buildStructure = [&](const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& in) {
    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO info{};
    device5->GetRaytracingAccelerationStructurePrebuildInfo(&in, &info);
    auto result = gpu.buffer(info.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
                             D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE);
    scratch.push_back(gpu.buffer(std::max<UINT64>(info.ScratchDataSizeInBytes, 16), D3D12_HEAP_TYPE_DEFAULT,
                                 D3D12_RESOURCE_STATE_UNORDERED_ACCESS));
    D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC d{};
    d.DestAccelerationStructureData = result->GetGPUVirtualAddress();
    d.Inputs = in;
    d.ScratchAccelerationStructureData = scratch.back()->GetGPUVirtualAddress();
    list4->BuildRaytracingAccelerationStructure(&d, 0, nullptr);
    return result;
  };
  for (std::size_t i = 0; i < meshes.size(); ++i) {
    const Mesh& m = meshes[i];
    // One face word with bit 30 set, such as 0x40000000, makes the whole mesh non-opaque, so its
    // hits are offered to the shader as candidates instead of being accepted at once.
    const bool opaque = std::none_of(m.faceWords.begin(), m.faceWords.end(), [](std::uint32_t w) { return (w >> 30) & 1u; });
    D3D12_RAYTRACING_GEOMETRY_DESC g{};
    g.Type = D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES;
    g.Flags = opaque ? D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE : D3D12_RAYTRACING_GEOMETRY_FLAG_NONE;
    g.Triangles.IndexFormat = DXGI_FORMAT_R32_UINT;
    g.Triangles.VertexFormat = DXGI_FORMAT_R32G32B32_FLOAT;
    g.Triangles.IndexCount = static_cast<UINT>(m.indices.size());
    g.Triangles.VertexCount = static_cast<UINT>(m.positions.size() / 3);
    // The addresses start at the mesh's own data, so its indices can stay local. Triangle offset 2
    // is 24 bytes into the indices, and vertex offset 4 is 48 bytes into the positions.
    g.Triangles.IndexBuffer = indexBuffer->GetGPUVirtualAddress() + 4ull * meshOffsets[2 * i + 1] * 3;
    g.Triangles.VertexBuffer = {positionBuffer->GetGPUVirtualAddress() + 12ull * meshOffsets[2 * i], 12};
    D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS in{};
    in.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL;
    in.Flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE;
    in.NumDescs = 1;
    in.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
    in.pGeometryDescs = &g;
    blas.push_back(buildStructure(in));
  }
  // With no instances given, each mesh is placed once with the default transform. The list is
  // written back to the public field.
  if (instances.empty()) {
    for (std::uint32_t i = 0; i < meshes.size(); ++i) instances.push_back({Instance{}.transform, i});
  }
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs;
  std::vector<std::uint32_t> instanceMeshes;
  for (std::uint32_t i = 0; i < instances.size(); ++i) {
    D3D12_RAYTRACING_INSTANCE_DESC d{};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 4; ++c) d.Transform[r][c] = instances[i].transform[static_cast<std::size_t>(4 * r + c)];
    }
    // The ID is the position in instances and survives the split into fixed and moving lists
    // below, so it indexes instanceMeshes for both structures.
    d.InstanceID = i;
    d.InstanceMask = 0xff;
    // Compute dispatches use no hit group table, so this field is free to carry the clip mask. It
    // holds 24 bits.
    d.InstanceContributionToHitGroupIndex = instances[i].clipMask;
    d.AccelerationStructure = blas[instances[i].mesh]->GetGPUVirtualAddress();
    descs.push_back(d);
    instanceMeshes.push_back(instances[i].mesh);
  }
  const auto topLevel = [&](const std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& list) {
    const auto descBuffer = upload(list.data(), list.size() * sizeof(D3D12_RAYTRACING_INSTANCE_DESC));
    D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS top{};
    top.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL;
    top.Flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE;
    top.NumDescs = static_cast<UINT>(list.size());
    top.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
    top.InstanceDescs = descBuffer->GetGPUVirtualAddress();
    return buildStructure(top);
  };
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> fixed, movingDescs;
  // moving lists instance indices, not mesh indices. Each instance ends up in exactly one of the
  // two lists.
  for (std::uint32_t i = 0; i < descs.size(); ++i) {
    (std::find(moving.begin(), moving.end(), i) != moving.end() ? movingDescs : fixed).push_back(descs[i]);
  }
  if (fixed.empty()) {  // as the scene build does: one masked copy keeps the static structure whole
    fixed.push_back(descs.front());
    // A ray's mask is ANDed with this one, so zero means that no ray can hit the copy.
    fixed.back().InstanceMask = 0;
  }
  tlas_ = topLevel(fixed);
  if (!movingDescs.empty()) movingTlas_ = topLevel(movingDescs);
  // The top levels refer to the bottom levels by address only, so these must live as long as the
  // rig dispatches.
  keep_.insert(keep_.end(), blas.begin(), blas.end());

  using namespace kernels;
  roots_ = {{kRootPositions, positionBuffer},
            {kRootIndices, indexBuffer},
            {kRootFaceColours, upload(colours.data(), colours.size() * 4)},
            {kRootMeshOffsets, upload(meshOffsets.data(), meshOffsets.size() * 4)},
            {kRootInstanceMeshes, upload(instanceMeshes.data(), instanceMeshes.size() * 4)},
            {kRootShadingNormals, upload(normals.data(), normals.size() * 4)},
            {kRootMaterialFaces, upload(faces.data(), faces.size() * 4)}};
  // Optional inputs get a root binding only when the test supplies them. The factors are element
  // sizes in bytes: an emitter record of 20 words is 80.
  if (!layers.empty()) roots_.push_back({kRootMaterialRecords, upload(layers.data(), layers.size() * 4)});
  if (!textureTable.empty()) roots_.push_back({kRootTextureTable, upload(textureTable.data(), textureTable.size() * 16)});
  if (!environment.empty()) roots_.push_back({kRootEnvironment, upload(environment.data(), environment.size() * 4)});
  if (!alias.empty()) roots_.push_back({kRootEnvironmentAlias, upload(alias.data(), alias.size() * 16)});
  if (!lightBuffer.empty()) roots_.push_back({kRootLightBuffer, upload(lightBuffer.data(), lightBuffer.size() * 96)});
  if (!emitters.empty()) roots_.push_back({kRootEmitters, upload(emitters.data(), emitters.size() * 80)});

  // The GGX table (slot 15, reached through table B at heap start + 1).
  const std::array<std::uint16_t, 4> defaultTexel{0x0000, 0x3C00, 0x0000, 0x3C00};
  // Any size other than 64 by 64 texels of four half floats falls back to one texel holding (0, 1,
  // 0, 1).
  const bool fullTable = ggxTable.size() == 64 * 64 * 4;
  const auto ggx = texture(fullTable ? ggxTable.data() : defaultTexel.data(), fullTable ? 64 : 1, fullTable ? 64 : 1,
                           DXGI_FORMAT_R16G16B16A16_FLOAT, 8);
  D3D12_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.Texture2DArray.MipLevels = 1;
  view.Texture2DArray.ArraySize = 1;
  gpu.device->CreateShaderResourceView(ggx.Get(), &view, gpu.cpuSlot(15));

  if (!cloudBackdrop.empty()) {
    // The height follows from the data, so the word count should be a whole multiple of the width.
    const UINT backdropHeight = static_cast<UINT>(cloudBackdrop.size() / cloudBackdropWidth);
    const auto backdrop = texture(cloudBackdrop.data(), cloudBackdropWidth, backdropHeight, DXGI_FORMAT_R32_UINT, 4);
    D3D12_SHADER_RESOURCE_VIEW_DESC v{};
    v.Format = DXGI_FORMAT_R32_UINT;
    v.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    v.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    v.Texture2D.MipLevels = 1;
    gpu.device->CreateShaderResourceView(backdrop.Get(), &v, gpu.cpuSlot(16 + kCloudBackdropSlot));
  }

  // The shadow map is square, so it needs cloudShadowWidth squared half floats.
  if (!cloudShadow.empty()) {
    const auto shadow = texture(cloudShadow.data(), cloudShadowWidth, cloudShadowWidth, DXGI_FORMAT_R16_FLOAT, 2);
    D3D12_SHADER_RESOURCE_VIEW_DESC v{};
    v.Format = DXGI_FORMAT_R16_FLOAT;
    v.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    v.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    v.Texture2D.MipLevels = 1;
    gpu.device->CreateShaderResourceView(shadow.Get(), &v, gpu.cpuSlot(16 + kCloudShadowSlot));
  }

  // The texture groups: slot 37 onwards (table B offset 16 + 20 = t0 space 1), 32 slots a group.
  const std::vector<TextureArray>* groups[] = {&albedoArrays, &surfaceArrays, &roughnessArrays};
  // The quotient picks the group and the remainder the array in it: slot 35 is surfaceArrays[3]
  // and goes to heap slot 72. Entries past the 32nd in a group are not uploaded.
  for (std::size_t slot = 0; slot < 96; ++slot) {
    const std::vector<TextureArray>& group = *groups[slot / 32];
    const std::size_t a = slot % 32;
    if (a >= group.size()) continue;
    const TextureArray& t = group[a];
    const D3D12_RESOURCE_DESC desc = d3d12::texture2DDesc(t.format, t.edge, t.edge, static_cast<std::uint16_t>(t.layers),
                                                          static_cast<std::uint16_t>(t.mips));
    const ComPtr<ID3D12Resource> tex = gpu.resource(desc, D3D12_RESOURCE_STATE_COPY_DEST);
    const UINT subresources = t.layers * t.mips;
    std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> fps(subresources);
    std::vector<UINT> rows(subresources);
    std::vector<UINT64> rowBytes(subresources);
    UINT64 total = 0;
    // The device reports rows and row sizes per subresource, which also suits block-compressed
    // formats: a 16-texel edge in 4 by 4 blocks has only 4 rows.
    gpu.device->GetCopyableFootprints(&desc, 0, subresources, 0, fps.data(), rows.data(), rowBytes.data(), &total);
    std::vector<std::uint8_t> staged(total);
    std::size_t from = 0;
    // The bytes must be packed without padding in subresource order, all mips of layer 0 first and
    // then layer 1. With 3 mips, layer 1 starts at subresource 3.
    for (UINT sub = 0; sub < subresources; ++sub) {
      for (UINT y = 0; y < rows[sub]; ++y) {
        ASSERT_LE(from + rowBytes[sub], t.bytes.size());
        std::memcpy(staged.data() + fps[sub].Offset + std::size_t{y} * fps[sub].Footprint.RowPitch, t.bytes.data() + from,
                    rowBytes[sub]);
        from += rowBytes[sub];
      }
    }
    const ComPtr<ID3D12Resource> source = upload(staged.data(), staged.size());
    d3d12::copyFootprintsToTexture(gpu.list.Get(), tex.Get(), source.Get(), fps.data(), subresources);
    keep_.push_back(tex);
    D3D12_SHADER_RESOURCE_VIEW_DESC v{};
    v.Format = t.format;
    v.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
    v.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    v.Texture2DArray.MipLevels = t.mips;
    v.Texture2DArray.ArraySize = t.layers;
    gpu.device->CreateShaderResourceView(tex.Get(), &v, gpu.cpuSlot(37 + static_cast<UINT>(slot)));
  }

  const std::uint64_t pixels = std::uint64_t{width} * height;
  // One Float4 per pixel. The second buffer has two more at its end, which second() also returns.
  accumulation_ = gpu.writable(pixels * 16);
  second_ = gpu.writable(pixels * 16 + 32);
  // An output width or height of zero means the traced size.
  output_ = gpu.resource(d3d12::texture2DDesc(outputFormat, outputWidth ? outputWidth : width,
                                              outputHeight ? outputHeight : height, 1, 1,
                                              D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS),
                         D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  gpu.device->CreateUnorderedAccessView(output_.Get(), nullptr, nullptr, gpu.cpuSlot(0));
  // Upload heaps let record() rewrite the constants directly from the CPU. The frame block and
  // clip bytes together must fit in 1024 bytes, and the lighting block in 768.
  frameBuffer_ = gpu.buffer(1024, D3D12_HEAP_TYPE_UPLOAD);
  lightingBuffer_ = gpu.buffer(768, D3D12_HEAP_TYPE_UPLOAD);
  pipeline_ = gpu.pipeline("ray", variants);
  // Waiting here finishes the recorded copies and builds before the local scratch buffers are
  // released.
  gpu.submitAndWait();
  ASSERT_EQ(gpu.device->GetDeviceRemovedReason(), S_OK);
  built_ = true;
}

// Runs the samples, then reads the accumulation buffer, which is not cleared here: render(4, 4)
// after render(4, 0) runs indices 4 to 7 over the same buffer.
std::vector<Float4> Rig::render(std::uint32_t count, std::uint32_t first) {
  dispatch(count, first);
  return gpu.read<Float4>(accumulation_.Get(), std::size_t{width} * height);
}

// Every sample is its own submission, because its index travels in the one shared frame buffer.
// Afterwards frame.sampleCount holds the last index used.
void Rig::dispatch(std::uint32_t count, std::uint32_t first) {
  if (!built_) build();
  for (std::uint32_t s = first; s < first + count; ++s) {
    frame.sampleCount = s;
    record(pipeline_.Get(), 0);
  }
}

// Runs another pipeline on the same scene and buffers, so it must accept the same root parameters.
// frame.sampleCount is sent as it stands.
void Rig::dispatchKernel(ID3D12PipelineState* pipeline, std::uint32_t passConstant, std::uint32_t groupsX) {
  if (!built_) build();
  record(pipeline, passConstant, groupsX);
}

// One run of the trace pipeline with a chosen pass constant, leaving frame.sampleCount alone,
// unlike dispatch().
void Rig::dispatchTrace(std::uint32_t passConstant, std::uint32_t groupsX) {
  if (!built_) build();
  record(pipeline_.Get(), passConstant, groupsX);
}

// Copies the CPU-side state, binds everything again, dispatches and waits. Rewriting the mapped
// buffers is sound only because the previous call waited for the GPU to finish reading them.
void Rig::record(ID3D12PipelineState* pipeline, std::uint32_t passConstant, std::uint32_t groupsX) {
  using namespace kernels;
  void* p = nullptr;
  EXPECT_EQ(frameBuffer_->Map(0, nullptr, &p), S_OK);
  std::memcpy(p, &frame, sizeof(frame));
  // The clip bytes follow the frame block directly, with no padding between.
  std::memcpy(static_cast<std::uint8_t*>(p) + sizeof(frame), clip.data(), clip.size());
  frameBuffer_->Unmap(0, nullptr);
  EXPECT_EQ(lightingBuffer_->Map(0, nullptr, &p), S_OK);
  std::memcpy(p, &lighting, sizeof(lighting));
  lightingBuffer_->Unmap(0, nullptr);

  gpu.bind(pipeline);
  const D3D12_GPU_DESCRIPTOR_HANDLE start = gpu.heap->GetGPUDescriptorHandleForHeapStart();
  const UINT increment = gpu.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  gpu.list->SetComputeRootDescriptorTable(kRootTableA, start);
  // Slots are scaled by the descriptor size, which differs between devices and so is queried.
  gpu.list->SetComputeRootDescriptorTable(kRootTableB, {start.ptr + UINT64{kTableBFirstSlot} * increment});
  gpu.list->SetComputeRootDescriptorTable(kRootTableC, {start.ptr + UINT64{kTableCFirstSlot} * increment});
  // Primary and shadow rays share the static structure; the moving one has its own parameter and
  // is bound only if it exists.
  gpu.list->SetComputeRootShaderResourceView(kRootScene, tlas_->GetGPUVirtualAddress());
  gpu.list->SetComputeRootShaderResourceView(kRootShadowScene, tlas_->GetGPUVirtualAddress());
  if (movingTlas_) gpu.list->SetComputeRootShaderResourceView(kRootMovingScene, movingTlas_->GetGPUVirtualAddress());
  for (const auto& [parameter, buffer] : roots_) {
    gpu.list->SetComputeRootShaderResourceView(parameter, buffer->GetGPUVirtualAddress());
  }
  gpu.list->SetComputeRootUnorderedAccessView(kRootAccumulation, accumulation_->GetGPUVirtualAddress());
  gpu.list->SetComputeRootUnorderedAccessView(kRootAccumulationB, second_->GetGPUVirtualAddress());
  // Set after the rig's own buffers, so an entry for an accumulation parameter replaces the rig's
  // binding.
  for (const auto& [parameter, buffer] : rootUavs) {
    gpu.list->SetComputeRootUnorderedAccessView(parameter, buffer->GetGPUVirtualAddress());
  }
  gpu.list->SetComputeRootConstantBufferView(kRootFrameConstants, frameBuffer_->GetGPUVirtualAddress());
  gpu.list->SetComputeRootConstantBufferView(kRootLightingConstants, lightingBuffer_->GetGPUVirtualAddress());
  gpu.list->SetComputeRoot32BitConstant(kRootPassConstant, passConstant, 0);
  // A positive groupsX runs a single row of groups. Zero covers the image with one group per 8 by
  // 8 pixels, rounded up so the edge is included: a width of 100 gives 13 groups.
  if (groupsX > 0) {
    gpu.list->Dispatch(groupsX, 1, 1);
  } else {
    gpu.list->Dispatch((width + 7) / 8, (height + 7) / 8, 1);
  }
  gpu.submitAndWait();
  EXPECT_EQ(gpu.device->GetDeviceRemovedReason(), S_OK);
}

// Returns width * height + 2 values; the last two are the extra entries past the pixels.
std::vector<Float4> Rig::second() { return gpu.read<Float4>(second_.Get(), std::size_t{width} * height + 2); }

std::vector<std::uint8_t> Rig::output() { return gpu.readTexture(output_.Get(), 4); }

}  // namespace trace_test
