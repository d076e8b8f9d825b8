// Sealed records against bare AES-256-GCM over the same bytes: the record layout (length, padding, copies)
// should cost little next to the cipher itself.
#include <benchmark/benchmark.h>

#include "base/allocator.h"
#include <openssl/evp.h>

#include <cstring>

#include "protocol/ql1.h"

namespace {

const QByteArray kKey(32, '\x42');

void BM_SealOpen(benchmark::State& state) {
  const QByteArray json(state.range(0), 'j');
  uint64_t counter = 0;
  for (auto _ : state) {
    auto sealed = QL1::seal(json, kKey, QL1::prefixHostToPhone(), counter);
    auto opened = QL1::open(*sealed, kKey, QL1::prefixHostToPhone(), counter);
    if (!opened || opened->size() != json.size()) state.SkipWithError("record did not open");
    benchmark::DoNotOptimize(opened->data());
    ++counter;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * json.size());
}

// The same plaintext encrypted and decrypted with one reused context per direction, no record framing.
void BM_RawGcm(benchmark::State& state) {
  const QByteArray plain(state.range(0), 'j');
  QByteArray cipher(plain.size(), Qt::Uninitialized), back(plain.size(), Qt::Uninitialized);
  unsigned char tag[16];
  unsigned char nonce[12] = {0};
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  const auto* key = reinterpret_cast<const unsigned char*>(kKey.data());
  uint64_t counter = 0;
  for (auto _ : state) {
    std::memcpy(nonce + 4, &counter, 8);
    int len = 0;
    EVP_EncryptInit_ex2(enc, gcm, key, nonce, nullptr);
    EVP_EncryptUpdate(enc, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                      reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
    EVP_EncryptFinal_ex(enc, tag, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_DecryptInit_ex2(dec, gcm, key, nonce, nullptr);
    EVP_DecryptUpdate(dec, reinterpret_cast<unsigned char*>(back.data()), &len,
                      reinterpret_cast<const unsigned char*>(cipher.data()), int(cipher.size()));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(dec, tag, &len) <= 0) state.SkipWithError("raw GCM did not authenticate");
    benchmark::DoNotOptimize(back.data());
    ++counter;
  }
  EVP_CIPHER_free(gcm);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(int64_t(state.iterations()) * plain.size());
}

// Raw GCM again, but into fresh output buffers as any call that returns its bytes must use. glibc gives
// buffers of this size back to the kernel on free, so each iteration pays page faults; the gap between
// this and BM_RawGcm is the allocator's, not the record layout's.
void BM_RawGcmFreshBuffers(benchmark::State& state) {
  const QByteArray plain(state.range(0), 'j');
  unsigned char tag[16];
  unsigned char nonce[12] = {0};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  const auto* key = reinterpret_cast<const unsigned char*>(kKey.data());
  uint64_t counter = 0;
  for (auto _ : state) {
    std::memcpy(nonce + 4, &counter, 8);
    int len = 0;
    QByteArray cipher(plain.size(), Qt::Uninitialized);
    EVP_EncryptInit_ex2(ctx, gcm, key, nonce, nullptr);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                      reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, tag, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    QByteArray back(plain.size(), Qt::Uninitialized);
    EVP_DecryptInit_ex2(ctx, gcm, key, nonce, nullptr);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(back.data()), &len,
                      reinterpret_cast<const unsigned char*>(cipher.data()), int(cipher.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(ctx, tag, &len) <= 0) state.SkipWithError("raw GCM did not authenticate");
    benchmark::DoNotOptimize(back.data());
    ++counter;
  }
  EVP_CIPHER_free(gcm);
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * plain.size());
}

}  // namespace

BENCHMARK(BM_SealOpen)->Arg(1024)->Arg(700 * 1024);
BENCHMARK(BM_RawGcm)->Arg(1024)->Arg(700 * 1024);
BENCHMARK(BM_RawGcmFreshBuffers)->Arg(1024)->Arg(700 * 1024);

// Measured with the allocator settings the host runs with.
int main(int argc, char** argv) {
  base::tuneAllocator();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
