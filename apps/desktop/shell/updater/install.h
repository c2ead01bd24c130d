// Putting a release's programs in place of the installed ones, so that an
// install cut off at any point leaves a whole program: the old one, or once
// the last rename has happened, the new one. Not for two installs of one
// folder at once.
#pragma once

#include <string>
#include <vector>

#include "apps/desktop/shell/updater/package.h"
#include "pkg/errors/errors.h"

namespace desktop::updater {

// The folder, beside the programs, that an install unpacks into.
inline constexpr std::string_view kStagingFolder = ".orvane-update";
// How the temporary file of a package being downloaded beside the programs
// begins.
inline constexpr std::string_view kDownloadPrefix = ".orvane-download-";

// Unpacks the files into the staging folder of dir (each 0755, flushed to
// disk), checks that each is a whole program for this machine
// (CheckProgram), keeps a hard link to each installed program there, then renames
// the new programs over the old ones: quillet first, orvane-desktop last.
// A failure before the renames leaves dir's programs as they were.
orvane::errors::Result<void> InstallFiles(const std::string& dir, const std::vector<ReleaseFile>& files);
// The same for the package file open at fd (see ReadPackageFile), each
// program written to the staging folder as it is unpacked. A package that
// fails to read whole leaves dir's programs as they were.
orvane::errors::Result<void> InstallPackageFile(const std::string& dir, int fd, size_t max_unpacked);

// Settles what a cut-off install left in dir: renames that had begun but
// not all ended are undone from the kept links, so the old programs are
// whole again; a finished or never-begun swap only loses its staging
// folder. A download's temporary file left by a program that ended
// mid-download goes too. Call at start, before quillet runs.
orvane::errors::Result<void> RecoverInstall(const std::string& dir);

}  // namespace desktop::updater
