/*
 * Owns a read-only shared mapping: map creates it, and the destructor or a move assignment that
 * replaces it unmaps it. A null data_ marks a moved-from view that owns nothing, so no mapping is
 * released twice.
 */
#include "platform/mapped_view.h"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

namespace platform {

std::optional<MappedView> MappedView::map(const File& file, std::uint64_t size, int& errorCode) {
  // The upper bound matters where size_t is narrower than 64 bits, since the cast below would cut
  // the length.
  if (size == 0 || size > SIZE_MAX) {
    errorCode = EINVAL;
    return std::nullopt;
  }
  void* view = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, file.fd(), 0);
  if (view == MAP_FAILED) {
    errorCode = errno;
    return std::nullopt;
  }
  return MappedView(static_cast<const std::uint8_t*>(view), size);
}

void MappedView::adviseRandomAccess() const {
  if (data_) ::madvise(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_), MADV_RANDOM);
}

MappedView::MappedView(MappedView&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedView& MappedView::operator=(MappedView&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedView::~MappedView() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_));
}

}  // namespace platform
