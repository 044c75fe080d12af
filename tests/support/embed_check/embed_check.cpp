// Usage: embed_check <file>. Exits 0 when the embedded blob equals the file's
// bytes, the empty embedding has length 0, and the digests the build wrote are
// those of the bytes; prints what differs otherwise.

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/sha256.hpp"

// Links against blobs, sizes and digests defined elsewhere and compares them with the named file
// as read at run time. The checks in main run independently and share rc, so one run reports each
// mismatch before returning 1; a wrong argument count returns 2.
extern "C" const unsigned char zarn_embed_check_blob_start[];
extern "C" const unsigned long long zarn_embed_check_blob_size;
extern "C" const unsigned char zarn_embed_check_empty_start[];
extern "C" const unsigned long long zarn_embed_check_empty_size;
extern "C" const unsigned char zarn_embed_check_blob_digest[32];
extern "C" const unsigned char zarn_embed_check_empty_digest[32];

// An empty result from Final counts as a mismatch. std::equal gets no end for digest, so it must
// point to at least as many bytes as the hash has.
static bool digestIs(const unsigned char* digest, const std::string& bytes) {
  zarn::platform::Sha256 h;
  h.Update(bytes.data(), bytes.size());
  const auto want = h.Final();
  return want && std::equal(want->begin(), want->end(), digest);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: embed_check <file>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The explicit length keeps zero bytes inside the blob, where a plain C string would stop.
  std::string got(reinterpret_cast<const char*>(zarn_embed_check_blob_start), zarn_embed_check_blob_size);
  int rc = 0;
  // An unreadable file also leaves want empty, so it fails even against an empty blob, which
  // prints "equal".
  if (want.empty() || got != want) {
    std::printf("embedded %zu bytes, file has %zu bytes: %s\n", got.size(), want.size(),
                got == want ? "equal" : "different");
    rc = 1;
  }
  if (reinterpret_cast<std::uintptr_t>(zarn_embed_check_blob_start) % 16 != 0) {
    std::printf("embedded bytes are not 16-byte aligned\n");
    rc = 1;
  }
  if (zarn_embed_check_empty_size != 0) {
    std::printf("empty embedding has %llu bytes\n", zarn_embed_check_empty_size);
    rc = 1;
  }
  // The blob digest is checked against the file's bytes, not the embedded ones.
  if (!digestIs(zarn_embed_check_blob_digest, want) || !digestIs(zarn_embed_check_empty_digest, "")) {
    std::printf("an embedded digest is not the SHA-256 digest of the bytes\n");
    rc = 1;
  }
  if (rc == 0) std::printf("embedded %zu bytes, equal to %s\n", got.size(), argv[1]);
  return rc;
}
