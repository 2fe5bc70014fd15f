#pragma once

// The kernel-mode adapter queries of the graphics stack, as far as the program uses them: open an
// adapter by its LUID, ask for its adapter type, close it. Declared in our own words; the CPU device
// answers them from its adapter list.

#include "platform/d3d12/dxgi.h"

using NTSTATUS = std::int32_t;
using D3DKMT_HANDLE = UINT;

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);

struct D3DKMT_OPENADAPTERFROMLUID {
  LUID AdapterLuid;
  D3DKMT_HANDLE hAdapter;  // out
};

enum KMTQUERYADAPTERINFOTYPE : UINT {
  KMTQAITYPE_ADAPTERTYPE = 15,
};

struct D3DKMT_QUERYADAPTERINFO {
  D3DKMT_HANDLE hAdapter;
  KMTQUERYADAPTERINFOTYPE Type;
  void* pPrivateDriverData;
  UINT PrivateDriverDataSize;
};

// The adapter type: a set of flag bits in one 32-bit value.
struct D3DKMT_ADAPTERTYPE {
  UINT Value;
};
inline constexpr UINT kAdapterTypeSoftwareDevice = 1u << 2;
inline constexpr UINT kAdapterTypeIndirectDisplayDevice = 1u << 6;

struct D3DKMT_CLOSEADAPTER {
  D3DKMT_HANDLE hAdapter;
};

NTSTATUS D3DKMTOpenAdapterFromLuid(D3DKMT_OPENADAPTERFROMLUID* open);
NTSTATUS D3DKMTQueryAdapterInfo(const D3DKMT_QUERYADAPTERINFO* query);
NTSTATUS D3DKMTCloseAdapter(const D3DKMT_CLOSEADAPTER* close);
