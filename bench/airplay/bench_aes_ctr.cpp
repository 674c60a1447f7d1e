// The mirroring stream's decryption path: AesCtrContinuous over 1.4 KB
// (one network packet) and 64 KB (a large video frame) packets.
//
// Baseline: `openssl speed -evp aes-128-ctr -bytes 1400` and `-bytes 65536`
// on the same machine, which time one EVP_EncryptUpdate per block of that
// size on a context that stays initialised. EvpCtrUpdate below is that same
// loop in-process, so the ratio to it shows the cost of carrying the
// keystream across packets.

#include "airplay/AesCtrContinuous.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

namespace {

const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kIv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};

void AesCtrContinuousInPlace(benchmark::State &state)
{
    const size_t size = size_t(state.range(0));
    std::vector<uint8_t> packet(size, 0x5a);
    velmarinth::crypto::AesCtrContinuous ctr(kKey, kIv);
    for (auto _ : state) {
        ctr.decrypt_packet(packet.data(), packet.size());
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void AesCtrContinuousCopy(benchmark::State &state)
{
    const size_t size = size_t(state.range(0));
    std::vector<uint8_t> packet(size, 0x5a);
    velmarinth::crypto::AesCtrContinuous ctr(kKey, kIv);
    for (auto _ : state) {
        std::vector<uint8_t> out = ctr.decrypt(packet.data(), packet.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void EvpCtrUpdate(benchmark::State &state)
{
    const int size = int(state.range(0));
    std::vector<uint8_t> packet(size_t(size), 0x5a);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, kIv);
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptUpdate(ctx, packet.data(), &n, packet.data(), size);
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

} // namespace

BENCHMARK(AesCtrContinuousInPlace)->Arg(1400)->Arg(65536);
BENCHMARK(AesCtrContinuousCopy)->Arg(1400)->Arg(65536);
BENCHMARK(EvpCtrUpdate)->Arg(1400)->Arg(65536);

BENCHMARK_MAIN();
