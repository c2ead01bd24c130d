// Whether a file is a whole program for the machine this desktop runs on,
// so that an update never puts in place one that cannot start. Any thread.
#pragma once

#include <string>

#include "pkg/errors/errors.h"

namespace desktop::updater {

// Succeeds when the file at `path` is an ELF executable (a fixed-address or
// position-independent one) of this build's class, byte order and
// architecture whose headers, segments and sections all lie within the
// file, and whose entry point is in an executable segment. Fails with
// "NAME is not a whole program for this machine: WHY" (NAME the file's
// name), or with the system's message when it cannot be read.
orvane::errors::Result<void> CheckProgram(const std::string& path);

}  // namespace desktop::updater
