/*
 * Adds the version subcommand, which refuses arguments and writes the build's version, commit and
 * timestamp through output::WriteErr.
 */
#include "cmd/quillet/cmd/commands.h"
#include "cmd/quillet/internal/output/output.h"
#include "pkg/buildinfo/buildinfo.h"

namespace quillet::cmd {

void AddVersionCommand(cli::Command& root) {
  root.Add("version", "Print the version information of this binary")
      .Args(cli::ArgRule::None())
      .Run([](cli::Command&, const std::vector<std::string>&) -> orvane::errors::Result<void> {
        auto info = orvane::buildinfo::Get();
        // Labels are padded to 14 columns, so "Git Timestamp", 13 characters long, keeps one space
        // before its value and the values line up.
        output::WriteErr(orvane::strfmt::Sprintf("%-14s%s\n%-14s%s\n%-14s%s\n", "Version",
                                                 orvane::buildinfo::BuildVersion(), "Git Commit", info.commit,
                                                 "Git Timestamp", info.time));
        return {};
      });
}

}  // namespace quillet::cmd
