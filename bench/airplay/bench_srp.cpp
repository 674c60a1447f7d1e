// The SRP-6a arithmetic of pairing, on the thread that runs it (the control
// server's, the GUI thread): construction (salt, x, v, k, b, B — the M1 to
// M2 step), verify (u, S, K and both proofs — the M3 to M4 step), and one
// whole exchange (construction plus verify). Verify is timed with a
// well-formed A and a wrong proof: the arithmetic is the same as for a right
// one, the comparison comes last.
//
// Baseline: `openssl speed rsa3072` on the same machine (a 3072-bit private
// key operation is the nearest standard figure for 3072-bit modular
// exponentiation).

#include "airplay/HomeKitSRP.h"
#include "airplay/LegacySRP.h"

#include <QtGlobal>

#include <benchmark/benchmark.h>
#include <openssl/bn.h>

namespace {

using namespace velmarinth;

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

// A sender's public value g^a mod N for the group.
crypto::Bytes senderPublic(const char *primeHex, unsigned generator)
{
    BIGNUM *N = nullptr, *g = BN_new(), *a = BN_new(), *A = BN_new();
    BN_CTX *ctx = BN_CTX_new();
    BN_hex2bn(&N, primeHex);
    BN_set_word(g, generator);
    BN_rand(a, 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    BN_mod_exp(A, g, a, N, ctx);
    crypto::Bytes out(size_t(BN_num_bytes(N)), 0);
    BN_bn2binpad(A, out.data(), int(out.size()));
    BN_free(N), BN_free(g), BN_free(a), BN_free(A);
    BN_CTX_free(ctx);
    return out;
}

template <typename Srp>
void Construct(benchmark::State &state)
{
    qInstallMessageHandler(quiet);
    for (auto _ : state) {
        Srp srp("Pair-Setup", "4821");
        benchmark::DoNotOptimize(srp.get_challenge());
    }
}

template <typename Srp>
void Verify(benchmark::State &state)
{
    qInstallMessageHandler(quiet);
    const crypto::Bytes A = senderPublic(Srp::kGroupPrimeHex, Srp::kGenerator);
    const crypto::Bytes M1(std::is_same_v<Srp, HomeKitSRP> ? 64 : 20, 0x42);
    Srp srp("Pair-Setup", "4821");
    for (auto _ : state)
        benchmark::DoNotOptimize(srp.verify(A, M1));
}

template <typename Srp>
void Exchange(benchmark::State &state)
{
    qInstallMessageHandler(quiet);
    const crypto::Bytes A = senderPublic(Srp::kGroupPrimeHex, Srp::kGenerator);
    const crypto::Bytes M1(std::is_same_v<Srp, HomeKitSRP> ? 64 : 20, 0x42);
    for (auto _ : state) {
        Srp srp("Pair-Setup", "4821");
        benchmark::DoNotOptimize(srp.get_challenge());
        benchmark::DoNotOptimize(srp.verify(A, M1));
    }
}

} // namespace

BENCHMARK_TEMPLATE(Construct, HomeKitSRP)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Verify, HomeKitSRP)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Exchange, HomeKitSRP)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Construct, LegacySRP)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Verify, LegacySRP)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Exchange, LegacySRP)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
