#pragma once

// The process switch of bottom-level compaction: HALVANE_BLAS_COMPACTION, read once per process;
// "0" turns compaction off, anything else or unset leaves it on.

bool blasCompactionSwitch();
// Forgets the value read, so the next call reads the environment again.
void resetBlasCompactionSwitchForTesting();
