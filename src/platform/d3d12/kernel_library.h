#pragma once

// What the CPU device needs of the kernels it runs. The kernel library sits above the device: it
// implements these interfaces and defines kernelLibrary(), so the device finds the kernel a kernel
// file names without knowing any kernel itself.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::cpu_device {

class DispatchState;

// The index of one thread group of a dispatch.
struct KernelGroup {
  std::uint32_t x = 0, y = 0, z = 0;
};

// Runs the groups of one dispatch; safe to call from many threads at once.
class GroupRunner {
 public:
  virtual void runGroup(KernelGroup group) const = 0;

 protected:
  ~GroupRunner() = default;
};

// One kernel of the library.
class LibraryKernel {
 public:
  virtual const std::string& entryName() const = 0;
  virtual std::array<std::uint32_t, 3> threadsPerGroup() const = 0;
  // One dispatch over the dispatch state: the library prepares what the kernel's groups share, then
  // hands the runner of its groups to runGroups, which returns when every group has run.
  virtual void dispatch(const DispatchState& state,
                        const std::function<void(const GroupRunner&)>& runGroups) const = 0;

 protected:
  ~LibraryKernel() = default;
};

class KernelLibrary {
 public:
  // The kernel a kernel file's text names, and the file's variant words; null for a malformed file or
  // a kernel the library does not have.
  virtual const LibraryKernel* kernelOfFile(std::string_view text, std::vector<std::string>& variants) const = 0;

 protected:
  ~KernelLibrary() = default;
};

// The kernel library of the process.
const KernelLibrary& kernelLibrary();

}  // namespace platform::cpu_device
