#include "support/release_signing.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "protocol/encoding.h"

namespace kaldren::patcher::test_support {
namespace {

// SEC1 "EC PRIVATE KEY" of a P-256 key as OpenSSL writes it: fixed offsets for
// the private scalar and the public point.
constexpr std::string_view kSec1Start("\x30\x77\x02\x01\x01\x04\x20", 7);
constexpr std::size_t kPointOffset = 56;

TestKeyPair read_pem(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN EC PRIVATE KEY-----";
  constexpr std::string_view end = "-----END EC PRIVATE KEY-----";
  const std::size_t first = pem.find(begin);
  const std::size_t last = pem.find(end);
  if (first == std::string_view::npos || last == std::string_view::npos) throw std::runtime_error("not a PEM key");
  std::string base64;
  for (const char c : pem.substr(first + begin.size(), last - first - begin.size())) {
    if (c != '\n' && c != '\r') base64.push_back(c);
  }
  const auto der = decode_base64(base64);
  if (!der || der->size() != kPointOffset + 65 || !der->starts_with(kSec1Start) || (*der)[kPointOffset] != 0x04) {
    throw std::runtime_error("unexpected test key layout");
  }
  TestKeyPair key;
  std::copy_n(der->begin() + kSec1Start.size(), key.scalar.size(), key.scalar.begin());
  std::copy_n(der->begin() + kPointOffset, key.point.size(), key.point.begin());
  return key;
}

}  // namespace

const TestKeyPair& test_key_pair() {
  static const TestKeyPair key = read_pem(support_file("keys/test-release-key.pem"));
  return key;
}

const std::vector<ReleaseKey>& test_keys() {
  static const std::vector<ReleaseKey> keys{parse_release_key(to_hex(test_key_pair().point))};
  return keys;
}

const TestKeyPair& other_test_key_pair(int n) {
  static const TestKeyPair second = read_pem(support_file("keys/test-release-key-2.pem"));
  static const TestKeyPair third = read_pem(support_file("keys/test-release-key-3.pem"));
  if (n != 2 && n != 3) throw std::logic_error("no test key " + std::to_string(n));
  return n == 2 ? second : third;
}

ReleaseKey release_key_of(const TestKeyPair& key) { return parse_release_key(to_hex(key.point)); }

std::string signature_by(const TestKeyPair& key, std::string_view payload) {
  Sha256 hash;
  hash.update(kReleaseSignatureDomain);
  hash.update(payload);
  return signature_json(release_key_of(key).key_id, sign_digest(key, hash.finish()));
}

std::string sign_payload(std::string_view payload) {
  Sha256 hash;
  hash.update(kReleaseSignatureDomain);
  hash.update(payload);
  return sign_digest(test_key_pair(), hash.finish());
}

std::string signature_json(std::string_view key_id, std::string_view bytes) {
  return fmt::format(R"({{"key_id":"{}","signature":"{}"}})", key_id, encode_base64(bytes));
}

std::string envelope(std::string_view payload, std::string_view signatures) {
  return fmt::format(R"({{"payload":"{}","signatures":[{}]}})", encode_base64(payload), signatures);
}

std::string signed_release(std::string_view payload) {
  return envelope(payload, signature_json(test_keys()[0].key_id, sign_payload(payload)));
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("test text lacks " + std::string(from));
  return text.replace(at, from.size(), to);
}

std::string valid_payload() {
  return fmt::format(
      R"({{"schema":2,"kind":"release","channel":"live","sequence":7,"published_at":"2024-05-01T12:00:00Z",)"
      R"("client":{{"version":"1.4.2","executable":"bin/Kaldren.exe","file_count":3,"install_size":32,)"
      R"("download_size":30,"manifest":{{"sha256":"{0}","size":755,"stored_sha256":"{0}","stored_size":755,)"
      R"("compression":"none"}}}},"launcher":{{"version":"1.2.0","file":{{"sha256":"{1}","size":5000000,)"
      R"("stored_sha256":"{2}","stored_size":2000000,"compression":"zstd"}}}}}})",
      kManifestDigest, kLauncherDigest, kLauncherStoredDigest);
}

}  // namespace kaldren::patcher::test_support
