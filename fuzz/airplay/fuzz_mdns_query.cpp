// Query datagrams to the built-in mDNS responder: the question parsing
// (names, compression pointers and their loops, case, types) that decides
// whether the responder answers, and the answer it would then multicast.
// The harness never opens a socket: the responder's answers go to the
// multicast group, which a fuzzer must not reach from the host network.
//
// Input: one datagram, as the responder's socket would hand it over.
//
// Checked: the decision equals that of the question format written out once
// more here (pointers followed at most eight times, a name read from where
// its first pointer sends it, labels compared ignoring ASCII case, the host
// answered for A and ANY only); and for an answered query the response is a
// well-formed DNS message holding exactly the records of every service (and
// the enumeration when it was asked) and one address record per address.

#include "fuzz/support/FuzzSupport.h"

#include "airplay/MdnsResponderWin.h"

#include <QtEndian>

using namespace velmarinth;
using namespace velmarinth::fuzz;

namespace {

using Labels = QList<QByteArray>;

const QList<MdnsService> &services()
{
    static const QList<MdnsService> list = [] {
        QByteArray txt;
        for (const QByteArray entry : {QByteArray("deviceid=02:11:22:33:44:55"), QByteArray("features=0x5A7FFFF7,0x0")}) {
            txt.append(char(entry.size()));
            txt.append(entry);
        }
        return QList<MdnsService> {
            {QByteArray("K\xc3\xbc" "che.Velmarinth"), "_airplay._tcp", 7100, txt},
            {QByteArray("021122334455@K\xc3\xbc" "che.Velmarinth"), "_raop._tcp", 7100, QByteArray()},
        };
    }();
    return list;
}

const QByteArray &host()
{
    static const QByteArray label = MdnsResponderWin::hostLabelFor(services()[0].instanceName, "velmarinth");
    return label;
}

QByteArray lower(QByteArray s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c + 32);
    return s;
}

// A name at `at`; `next` is where the question goes on (after the name, or
// after its first pointer). Empty optional: malformed.
std::optional<Labels> nameAt(const QByteArray &d, int at, int &next)
{
    Labels labels;
    int jumps = 0;
    next = -1;
    for (;;) {
        if (at >= d.size())
            return std::nullopt;
        const int length = uint8_t(d[at]);
        if (length == 0) {
            if (next < 0)
                next = at + 1;
            return labels;
        }
        if (length >= 0xC0) {
            if (at + 1 >= d.size() || ++jumps > 8)
                return std::nullopt;
            if (next < 0)
                next = at + 2;
            at = ((length & 0x3F) << 8) | uint8_t(d[at + 1]);
            continue;
        }
        if (at + 1 + length > d.size())
            return std::nullopt;
        labels.append(lower(d.mid(at + 1, length)));
        at += 1 + length;
    }
}

bool same(const Labels &a, const Labels &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i] != lower(b[i]))
            return false;
    return true;
}

int referenceMatch(const QByteArray &d)
{
    if (d.size() < 12)
        return 0;
    const auto *b = reinterpret_cast<const uchar *>(d.constData());
    if ((qFromBigEndian<quint16>(b + 2) & 0x8000) || qFromBigEndian<quint16>(b + 4) == 0)
        return 0;
    const int questions = qFromBigEndian<quint16>(b + 4);
    int result = 0;
    int at = 12;
    for (int q = 0; q < questions && at < d.size(); ++q) {
        int next = 0;
        const std::optional<Labels> name = nameAt(d, at, next);
        if (!name || next + 4 > d.size())
            break;
        const quint16 type = qFromBigEndian<quint16>(b + next);
        at = next + 4;
        if (same(*name, {"_services", "_dns-sd", "_udp", "local"})) {
            result = 2;
            continue;
        }
        bool hit = false;
        for (const MdnsService &s : services()) {
            Labels typeLabels = s.serviceType.split('.');
            typeLabels.append("local");
            if (same(*name, typeLabels) || same(*name, Labels {s.instanceName} + typeLabels))
                hit = true;
        }
        if (same(*name, {host(), "local"}) && (type == 1 || type == 255))
            hit = true;
        if (hit && result == 0)
            result = 1;
    }
    return result;
}

// Reads the response back; returns the number of records of each type.
struct Counts {
    int ptr = 0, srv = 0, txt = 0, a = 0;
};

Counts readResponse(const QByteArray &d)
{
    FUZZ_CHECK(d.size() >= 12);
    const auto *b = reinterpret_cast<const uchar *>(d.constData());
    FUZZ_CHECK(qFromBigEndian<quint16>(b + 2) & 0x8000);
    FUZZ_CHECK(qFromBigEndian<quint16>(b + 4) == 0);
    const int records = qFromBigEndian<quint16>(b + 6) + qFromBigEndian<quint16>(b + 8) + qFromBigEndian<quint16>(b + 10);
    Counts counts;
    int at = 12;
    for (int r = 0; r < records; ++r) {
        int next = 0;
        FUZZ_CHECK(nameAt(d, at, next).has_value());
        FUZZ_CHECK(next + 10 <= d.size());
        const quint16 type = qFromBigEndian<quint16>(b + next);
        const quint16 length = qFromBigEndian<quint16>(b + next + 8);
        const int data = next + 10;
        FUZZ_CHECK(data + length <= d.size());
        switch (type) {
        case 12: {
            int end = 0;
            FUZZ_CHECK(nameAt(d, data, end).has_value() && end == data + length);
            ++counts.ptr;
            break;
        }
        case 33: {
            int end = 0;
            FUZZ_CHECK(length > 6 && nameAt(d, data + 6, end).has_value() && end == data + length);
            FUZZ_CHECK(qFromBigEndian<quint16>(b + data + 4) == 7100);
            ++counts.srv;
            break;
        }
        case 16:
            ++counts.txt;
            break;
        case 1:
            FUZZ_CHECK(length == 4);
            ++counts.a;
            break;
        default:
            FUZZ_CHECK(!"a record type the responder does not send");
        }
        at = data + length;
    }
    FUZZ_CHECK(at == d.size());
    return counts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const GuardedBytes guarded(data, size);
    const QByteArray datagram = QByteArray::fromRawData(reinterpret_cast<const char *>(guarded.data()), qsizetype(size));
    const int match = MdnsResponderWin::matchQuery(datagram, host(), services());
    FUZZ_CHECK(match == referenceMatch(datagram));

    if (match > 0) {
        static const QList<QHostAddress> addresses {QHostAddress("192.168.1.20"), QHostAddress("10.0.0.7")};
        const QByteArray response = MdnsResponderWin::encodeResponse(host(), services(), addresses, false, match == 2);
        const Counts counts = readResponse(response);
        FUZZ_CHECK(counts.srv == services().size() && counts.txt == services().size());
        FUZZ_CHECK(counts.ptr == services().size() + (match == 2 ? services().size() : 0));
        FUZZ_CHECK(counts.a == addresses.size());
    }
    return 0;
}
