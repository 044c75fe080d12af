// Usage: embed_check <file>. Exits 0 when the embedded blob equals the file's
// bytes and the empty embedding has length 0; prints what differs otherwise.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

extern "C" const unsigned char zarn_embed_check_blob_start[];
extern "C" const unsigned long long zarn_embed_check_blob_size;
extern "C" const unsigned char zarn_embed_check_empty_start[];
extern "C" const unsigned long long zarn_embed_check_empty_size;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: embed_check <file>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string got(reinterpret_cast<const char*>(zarn_embed_check_blob_start), zarn_embed_check_blob_size);
  int rc = 0;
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
  if (rc == 0) std::printf("embedded %zu bytes, equal to %s\n", got.size(), argv[1]);
  return rc;
}
