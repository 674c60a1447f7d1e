// Timing packets, sent over real UDP to a running timing server (its own
// worker thread and socket, as the program runs it), from the sender's
// address and from another one. Once per input a valid request from the
// sender acts as a barrier: when its answer is back, every datagram before
// it has been handled.
//
// Input: datagrams until the input ends, each an operation byte (bit 0: sent
// from 127.0.0.2 instead of the sender's 127.0.0.1) and a record (the bytes;
// the server reads at most 128 of them).
//
// Checked: every request of 32 bytes or more is answered once, to its
// sender, with its first byte, its bytes 2-7, type 0xD3 and its transmit time
// as origin; nothing else is answered; the server's own requests to the
// sender stay well formed; the server answers the barrier within seconds
// (its worker never hangs or dies). A datagram UDP dropped on a loaded
// machine shows as a barrier asked again, and the answers of that input are
// then not required.

#include "fuzz/support/FuzzSupport.h"

#include "airplay/NtpTimingServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>

using namespace velmarinth;
using namespace velmarinth::fuzz;

namespace {

struct Peer {
    int fd = -1;
    sockaddr_in address {};
};

NtpTimingServer *g_server = nullptr;
Peer g_peers[2];
sockaddr_in g_serverAddress {};
uint64_t g_barrier = 0;
constexpr uint64_t kBarrierMark = 0xB5A7000000000000ull;
// Barriers asked more than once: answers beyond the first may still come.
std::map<uint64_t, int> g_extraAnswers;

uint64_t be64(const char *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | uint8_t(p[i]);
    return v;
}

Peer bindPeer(const char *ip)
{
    Peer p;
    p.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    FUZZ_CHECK(p.fd >= 0);
    p.address.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &p.address.sin_addr);
    FUZZ_CHECK(::bind(p.fd, reinterpret_cast<const sockaddr *>(&p.address), sizeof p.address) == 0);
    socklen_t length = sizeof p.address;
    ::getsockname(p.fd, reinterpret_cast<sockaddr *>(&p.address), &length);
    const int buffer = 4 << 20;
    ::setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    return p;
}

void sendFrom(const Peer &peer, const QByteArray &bytes)
{
    ::sendto(peer.fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<const sockaddr *>(&g_serverAddress),
             sizeof g_serverAddress);
}

QByteArray request(uint64_t transmit)
{
    QByteArray r(32, '\0');
    r[0] = char(0x80);
    r[1] = char(0xD2);
    for (int i = 0; i < 8; ++i)
        r[24 + i] = char(transmit >> (56 - 8 * i));
    return r;
}

// Takes the next datagram from a peer, waiting up to timeoutMs.
bool receive(const Peer &peer, QByteArray &out, int timeoutMs)
{
    pollfd readable {peer.fd, POLLIN, 0};
    if (::poll(&readable, 1, timeoutMs) <= 0)
        return false;
    char buffer[2048];
    const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0)
        return false;
    out = QByteArray(buffer, n);
    return true;
}

void checkAnswer(const QByteArray &answer, const QByteArray &question)
{
    FUZZ_CHECK(answer.size() == 32);
    FUZZ_CHECK(answer[0] == question[0] && uint8_t(answer[1]) == 0xD3);
    FUZZ_CHECK(answer.mid(2, 6) == question.mid(2, 6));
    FUZZ_CHECK(answer.mid(8, 8) == question.mid(24, 8));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setUpProcess();
    g_peers[0] = bindPeer("127.0.0.1");
    g_peers[1] = bindPeer("127.0.0.2");
    g_server = new NtpTimingServer(0); // runs for the life of the process
    FUZZ_CHECK(g_server->bindSocket());
    g_serverAddress.sin_family = AF_INET;
    g_serverAddress.sin_port = htons(g_server->localPort());
    ::inet_pton(AF_INET, "127.0.0.1", &g_serverAddress.sin_addr);
    g_server->setClientTimingEndpoint(QStringLiteral("127.0.0.1"), ntohs(g_peers[0].address.sin_port));
    g_server->start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    std::deque<QByteArray> questions[2];
    for (int n = 0; !in.empty() && n < 32; ++n) {
        const int from = in.u8() & 1;
        // The server reads at most 128 bytes; longer datagrams only fill buffers.
        const QByteArray datagram = in.record().left(1024);
        sendFrom(g_peers[from], datagram);
        if (datagram.size() >= 32 && (uint8_t(datagram[1]) & 0x7F) == 0x52)
            questions[from].push_back(datagram.left(128));
    }

    const uint64_t barrier = kBarrierMark | ++g_barrier;
    const QByteArray barrierRequest = request(barrier);
    sendFrom(g_peers[0], barrierRequest);
    questions[0].push_back(barrierRequest);

    // The sender's socket: answers in order, the barrier's last, with the
    // server's own requests in between. UDP may drop a datagram when the
    // machine is loaded: the barrier is asked again after a second without
    // an answer (and answers to lost datagrams are then not required).
    int resent = 0;
    for (;;) {
        QByteArray datagram;
        if (!receive(g_peers[0], datagram, 1000)) {
            FUZZ_CHECK(++resent <= 10); // ten seconds without any answer: the worker is gone
            std::fprintf(stderr, "fuzz_timing: barrier asked again (%d)\n", resent);
            sendFrom(g_peers[0], barrierRequest);
            continue;
        }
        if (datagram.size() == 32 && uint8_t(datagram[1]) == 0xD2) {
            FUZZ_CHECK(uint8_t(datagram[0]) == 0x80);
            continue;
        }
        const uint64_t origin = be64(datagram.constData() + 8);
        if (const auto late = g_extraAnswers.find(origin); late != g_extraAnswers.end()) {
            if (--late->second == 0)
                g_extraAnswers.erase(late);
            continue; // a late answer to an earlier barrier that was asked again
        }
        if (origin == barrier && resent > 0) {
            g_extraAnswers[barrier] = resent;
            break;
        }
        FUZZ_CHECK(!questions[0].empty());
        checkAnswer(datagram, questions[0].front());
        questions[0].pop_front();
        if (questions[0].empty())
            break; // the barrier, asked last
    }
    // The other address: its answers were sent before the barrier's.
    QByteArray datagram;
    while (receive(g_peers[1], datagram, 0)) {
        FUZZ_CHECK(!questions[1].empty());
        checkAnswer(datagram, questions[1].front());
        questions[1].pop_front();
    }
    if (resent == 0)
        FUZZ_CHECK(questions[1].empty());
    return 0;
}
