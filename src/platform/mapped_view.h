#pragma once

// A read-only view of a whole open file in memory. A file replaced by a rename keeps its view valid,
// so a mapped file needs no protection against being replaced while it is read.

#include <cstdint>
#include <optional>

#include "platform/files.h"

namespace platform {

class MappedView {
 public:
  // Maps the first size bytes of the open file; nothing and errorCode when the system refuses
  // (EINVAL for a size of 0).
  static std::optional<MappedView> map(const File& file, std::uint64_t size, int& errorCode);

  MappedView(MappedView&& other) noexcept;
  MappedView& operator=(MappedView&& other) noexcept;
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;
  ~MappedView();

  // Tells the system that the view is read at random places (no read-ahead).
  void adviseRandomAccess() const;

  const std::uint8_t* data() const { return data_; }
  std::uint64_t size() const { return size_; }

 private:
  MappedView(const std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}
  const std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace platform
