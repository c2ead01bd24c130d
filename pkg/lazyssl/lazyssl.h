// OpenSSL, opened on its first call rather than at start-up.
//
// Linking this library in place of libcrypto and libssl defines every OpenSSL
// function the programs call, each with its header's own signature. The
// first call of a libcrypto function opens libcrypto.so.3, the first call of
// a libssl function libssl.so.3, and every call goes on to the library's own
// function. A command that never hashes, signs or speaks TLS never maps
// either library, nor pays for relocating OpenSSL's tables; one that makes
// HTTPS requests shares the copy that libcurl opens.
//
// A library that cannot be opened ends the process with status 127 and a
// message naming it, as the loader does for a library missing at start-up.
// A function the programs come to call that is not defined here is a link
// error, never a fault at run time.
#pragma once

namespace orvane::lazyssl {

// Whether this process has opened libcrypto, or libssl, yet. Any thread.
bool CryptoLoaded();
bool SslLoaded();

}  // namespace orvane::lazyssl
