#pragma once

// What an update check found.

#include <cstdint>
#include <string>

#include "update/manifest.h"

namespace halvane_update {

enum class CheckStatus : std::int32_t {
  upToDate = 0,
  available = 1,
  skipped = 2,
  deferred = 3,
  notInRollout = 4,
  error = 5,
  disabled = 6,
  expired = 7,
};

// The status's name in the update log ("up-to-date", ...); "?" for a value outside the list.
const char* checkStatusName(CheckStatus status);

struct CheckResult {
  CheckStatus status = CheckStatus::error;
  Manifest manifest;  // the chosen manifest, whatever the status it led to
  bool mandatory = false;
  std::string message;
  std::string newestSigned;  // the settings' newestSigned after the check, for the caller to store
};

}  // namespace halvane_update
