/*
 * Gives tests a scratch directory, environment variables that return to their old values, a
 * private home, and a fake browser that logs the URLs it is asked to open. TempDir and ScopedEnv
 * make their change in the constructor and undo it in the destructor. TempHome joins the two: it
 * owns a directory and a map of ScopedEnv guards, which TearDown clears.
 */
#include "pkg/testutil/testutil.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace orvane::testutil {

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the X's in place, so the buffer must be writable and holds the real name
  // afterwards.
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  path_ = std::move(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view relative) const { return path_ + "/" + std::string(relative); }

void TempDir::Write(std::string_view relative, std::string_view content) const {
  std::filesystem::path p = Path(relative);
  std::error_code ec;
  // The error is not examined here: if the directory is missing, the stream cannot open and the
  // check after close reports it.
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary);
  out << content;
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << p.string();
}

std::string TempDir::Read(std::string_view relative) const {
  std::ifstream in(Path(relative), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // Copied before Set runs, because setenv may invalidate what getenv returned. If the variable
  // was unset, old_ stays empty and the destructor unsets it again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  Set(value);
}

ScopedEnv::~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }

void ScopedEnv::Set(const char* value) {
  if (value) ::setenv(name_.c_str(), value, 1);
  else ::unsetenv(name_.c_str());
}

TempHome::TempHome(std::string_view prefix) : home_dir_(prefix), home_(home_dir_.Path()) {}

void TempHome::SetUp() {
  SetEnv("HOME", home_.c_str());
  SetEnv("APPDATA", nullptr);
  SetEnv("XDG_CONFIG_HOME", nullptr);
}

void TempHome::TearDown() { env_.clear(); }

void TempHome::SetEnv(const std::string& name, const char* value) {
  // Only the first call for a name creates a guard; later ones go through it, so the value
  // restored is the one from before the test.
  if (auto [it, fresh] = env_.try_emplace(name, name, value); !fresh) it->second.Set(value);
}

URLRecorder InstallURLRecorder(const TempDir& dir) {
  URLRecorder r{dir.Path("xdg-data"), dir.Path("xdg-config"), dir.Path("opened-urls")};
  const std::string script = dir.Path("record-url");
  dir.Write("record-url", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + r.log + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  dir.Write("xdg-data/applications/orvane-test-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script +
                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  dir.Write("xdg-config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/http=orvane-test-browser.desktop\n"
            "x-scheme-handler/https=orvane-test-browser.desktop\n");
  return r;
}

}  // namespace orvane::testutil
