// orvane-sign: the release signing of orvane-desktop's updates, for the
// maintainer who holds the secret key (kept outside any repository).
//
//   orvane-sign keygen SECRET_KEY_FILE PUBLIC_KEY_FILE
//       makes a key pair; prints the public key as the desktop's manifest
//       carries it (the base64 of the public-key file)
//   orvane-sign sign SECRET_KEY_FILE FILE VERSION PLATFORM
//       writes FILE.minisig, the package of that version for that platform
//       ("linux-x86_64"), both named in its trusted comment; prints it as a
//       release record carries it (the base64 of the signature file)
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "apps/desktop/shell/updater/minisign.h"
#include "pkg/base64/base64.h"
#include "pkg/fsutil/fsutil.h"

namespace {

namespace minisign = desktop::updater::minisign;
using orvane::errors::Fail;
using orvane::errors::Result;

int usage() {
  std::fputs("usage: orvane-sign keygen SECRET_KEY_FILE PUBLIC_KEY_FILE\n"
             "       orvane-sign sign SECRET_KEY_FILE FILE VERSION PLATFORM\n",
             stderr);
  return 2;
}

Result<void> keygen(const std::string& secret_path, const std::string& public_path) {
  struct stat st;
  for (const auto& path : {secret_path, public_path})
    if (::lstat(path.c_str(), &st) == 0) return Fail(path + " exists: keygen never replaces a key");
  const minisign::KeyPair pair = minisign::GenerateKeyPair();
  TRY_CTX(orvane::fsutil::WriteFile(secret_path, minisign::SecretKeyFile(pair.secret_key), 0600), "write the secret key");
  const std::string public_file = minisign::PublicKeyFile(pair.public_key);
  TRY_CTX(orvane::fsutil::WriteFile(public_path, public_file, 0644), "write the public key");
  std::printf("%s\n", orvane::base64::Encode(public_file).c_str());
  return {};
}

Result<void> sign(const std::string& secret_path, const std::string& path, const std::string& version,
                  const std::string& platform) {
  for (const std::string& word : {version, platform})
    if (word.empty() || word.find_first_of(" \t\r\n") != std::string::npos)
      return Fail("the version and the platform are single words: \"" + word + "\"");
  const std::string key_text = TRY_CTX(orvane::fsutil::ReadFile(secret_path), "read the secret key");
  const minisign::SecretKey key = TRY(minisign::ReadSecretKey(key_text));
  const std::string data = TRY(orvane::fsutil::ReadFile(path));
  const std::string signature = TRY(minisign::Sign(key, data, minisign::ReleaseComment(version, platform)));
  TRY_CTX(orvane::fsutil::WriteFile(path + ".minisig", signature, 0644), "write the signature");
  std::printf("%s\n", orvane::base64::Encode(signature).c_str());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  Result<void> done;
  if (command == "keygen" && argc == 4) {
    done = keygen(argv[2], argv[3]);
  } else if (command == "sign" && argc == 6) {
    done = sign(argv[2], argv[3], argv[4], argv[5]);
  } else {
    return usage();
  }
  if (!done) {
    std::fprintf(stderr, "orvane-sign: %s\n", done.error().Message().c_str());
    return 1;
  }
  return 0;
}
