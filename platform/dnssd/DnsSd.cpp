/*
 * Forwards the DNS-SD C API to a library loaded at run time, so the program starts without one and
 * the calls then return an error. The library is opened on first use and each entry point is
 * looked up by name and cached. Where the library lacks DNSServiceGetAddrInfo, address look-ups
 * are carried out with DNSServiceQueryRecord and the raw records are turned into socket addresses.
 * Each such look-up has a record in a map keyed by its reference, which has to live as long as
 * callbacks can arrive; processing and deallocation work together to free it at the right moment.
 */
#include "platform/dnssd/DnsSd.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmarinth::platform::dnssd {
namespace {

// Avahi's library prints a warning about itself on every first call unless
// this is set; set it before any thread exists.
[[maybe_unused]] const bool g_quietCompatLayer = [] {
    // The final 0 keeps a value that the environment already holds.
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    return true;
}();

// A null handle means that loading failed; the name is kept even then, so libraryName() can tell
// what was tried.
struct Library {
    std::string name;
    void *handle = nullptr;
};

Library &library()
{
    // Initialised once, even when several threads arrive together. A failed load is remembered
    // too: installing the library later has no effect until the program restarts.
    static Library lib = [] {
        Library l;
        const char *chosen = std::getenv("VELMARINTH_DNSSD_LIBRARY");
        // A variable that is set but empty counts as not set.
        l.name = (chosen && *chosen) ? chosen : "libdns_sd.so.1";
        // Repeated because a static initialiser in another source file may get here before the one
        // above has run.
        setenv("AVAHI_COMPAT_NOWARN", "1", 0);
        // RTLD_NOW makes unresolved symbols fail here, where the failure is recorded, and not at a
        // later call. The handle is never closed, so cached entry points stay valid.
        l.handle = dlopen(l.name.c_str(), RTLD_NOW | RTLD_LOCAL);
        return l;
    }();
    return lib;
}

// One cached entry point. A missing one is looked up again on the next call.
template <typename Fn>
Fn entryPoint(std::atomic<void *> &slot, const char *name)
{
    void *handle = library().handle;
    if (!handle) {
        slot.store(nullptr);
        return nullptr;
    }
    void *p = slot.load(std::memory_order_acquire);
    // Two threads may both find the slot empty; they look up the same name in the same library and
    // store the same pointer, so no lock is needed.
    if (!p) {
        p = dlsym(handle, name);
        slot.store(p, std::memory_order_release);
    }
    // Nothing checks the type: Fn has to match the C signature of the named function exactly.
    return reinterpret_cast<Fn>(p);
}

using SockFdFn = int (*)(DNSServiceRef);
using ProcessResultFn = DNSServiceErrorType (*)(DNSServiceRef);
using DeallocateFn = void (*)(DNSServiceRef);
using RegisterFn = DNSServiceErrorType (*)(DNSServiceRef *, DNSServiceFlags, uint32_t, const char *, const char *,
                                           const char *, const char *, uint16_t, uint16_t, const void *,
                                           DNSServiceRegisterReply, void *);
using ResolveFn = DNSServiceErrorType (*)(DNSServiceRef *, DNSServiceFlags, uint32_t, const char *, const char *,
                                          const char *, DNSServiceResolveReply, void *);
using GetAddrInfoFn = DNSServiceErrorType (*)(DNSServiceRef *, DNSServiceFlags, uint32_t, DNSServiceProtocol,
                                              const char *, DNSServiceGetAddrInfoReply, void *);
using QueryRecordFn = DNSServiceErrorType (*)(DNSServiceRef *, DNSServiceFlags, uint32_t, const char *, uint16_t,
                                              uint16_t, DNSServiceQueryRecordReply, void *);

// One slot per entry point. Each must be used with a single name, since a filled slot is returned
// without looking at the name again.
std::atomic<void *> g_sockFd {nullptr};
std::atomic<void *> g_processResult {nullptr};
std::atomic<void *> g_deallocate {nullptr};
std::atomic<void *> g_register {nullptr};
std::atomic<void *> g_resolve {nullptr};
std::atomic<void *> g_getAddrInfo {nullptr};
std::atomic<void *> g_queryRecord {nullptr};

// ---- the address look-up over DNSServiceQueryRecord ---------------------

struct AddrQuery {
    // The caller's own callback and context, kept because the library is given addrQueryReply and
    // this record in their place.
    DNSServiceGetAddrInfoReply callBack = nullptr;
    void *context = nullptr;
    std::string hostname;
    uint16_t rrtype = kDNSServiceType_A;
    // Deallocated from inside one of its own callbacks: freed once the
    // library has returned from DNSServiceProcessResult.
    bool released = false;
};

// Guards the map below, which owns the records; the library holds only a bare pointer to each as
// its callback context.
std::mutex g_queriesMutex;
std::unordered_map<DNSServiceRef, std::unique_ptr<AddrQuery>> g_queries;
// The reference whose results this thread is processing right now.
thread_local DNSServiceRef t_processing = nullptr;

// Translates one DNS record into the form a DNSServiceGetAddrInfo callback expects, and passes the
// caller's context on instead of the record.
void addrQueryReply(DNSServiceRef sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                    DNSServiceErrorType errorCode, const char *fullname, uint16_t rrtype, uint16_t, uint16_t rdlen,
                    const void *rdata, uint32_t ttl, void *context)
{
    auto *query = static_cast<AddrQuery *>(context);
    // After the caller has deallocated the look-up inside a callback, further answers of the same
    // batch may still arrive; released stops them from reaching a caller that has finished.
    if (!query || query->released || !query->callBack)
        return;
    const char *host = fullname ? fullname : query->hostname.c_str();
    if (errorCode != kDNSServiceErr_NoError) {
        // Errors are passed on with a null address, so the callback has to check the error code
        // before it reads the address.
        query->callBack(sdRef, flags, interfaceIndex, errorCode, host, nullptr, ttl, query->context);
        return;
    }
    // Answers of another type, such as a CNAME on the way to the address, are dropped.
    if (rrtype != query->rrtype || !rdata)
        return;
    // The length is checked before copying: an A record holds exactly 4 bytes, an AAAA record 16.
    // The socket address built here lives on the stack, so the callback must copy what it wants to
    // keep. Its port stays 0.
    if (rrtype == kDNSServiceType_A && rdlen == 4) {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        std::memcpy(&address.sin_addr, rdata, 4);
        query->callBack(sdRef, flags, interfaceIndex, kDNSServiceErr_NoError, host,
                        reinterpret_cast<const sockaddr *>(&address), ttl, query->context);
    } else if (rrtype == kDNSServiceType_AAAA && rdlen == 16) {
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        std::memcpy(&address.sin6_addr, rdata, 16);
        // A link-local IPv6 address (fe80::/10) can only be reached together with its interface,
        // so the index travels along as the scope.
        address.sin6_scope_id = interfaceIndex;
        query->callBack(sdRef, flags, interfaceIndex, kDNSServiceErr_NoError, host,
                        reinterpret_cast<const sockaddr *>(&address), ttl, query->context);
    }
}

DNSServiceErrorType emulatedGetAddrInfo(QueryRecordFn queryRecord, DNSServiceRef *sdRef, DNSServiceFlags flags,
                                        uint32_t interfaceIndex, DNSServiceProtocol protocol, const char *hostname,
                                        DNSServiceGetAddrInfoReply callBack, void *context)
{
    if (!sdRef || !hostname || !callBack)
        return kDNSServiceErr_BadParam;
    *sdRef = nullptr;
    uint16_t rrtype = 0;
    // One reference carries one record query, so exactly one family can be asked for. Both flags
    // combined, or 0 for no preference, end in Unsupported, and a caller wanting both makes two
    // look-ups.
    if (protocol == kDNSServiceProtocol_IPv4)
        rrtype = kDNSServiceType_A;
    else if (protocol == kDNSServiceProtocol_IPv6)
        rrtype = kDNSServiceType_AAAA;
    else
        return kDNSServiceErr_Unsupported;

    // Allocated on the heap because its address is given to the library before the map takes
    // ownership; moving the unique_ptr does not move the record.
    auto query = std::make_unique<AddrQuery>();
    query->callBack = callBack;
    query->context = context;
    query->hostname = hostname;
    query->rrtype = rrtype;
    DNSServiceRef ref = nullptr;
    const DNSServiceErrorType result = queryRecord(&ref, flags, interfaceIndex, hostname, rrtype,
                                                   kDNSServiceClass_IN, &addrQueryReply, query.get());
    // The record is freed on this return. Success without a reference is turned into an error, so
    // the caller never gets NoError with a null reference.
    if (result != kDNSServiceErr_NoError || !ref)
        return result != kDNSServiceErr_NoError ? result : kDNSServiceErr_Unknown;
    {
        std::lock_guard<std::mutex> lock(g_queriesMutex);
        g_queries[ref] = std::move(query);
    }
    *sdRef = ref;
    return kDNSServiceErr_NoError;
}

// Drops the look-up record of a reference that is being deallocated.
void forgetAddrQuery(DNSServiceRef sdRef, bool deferred)
{
    // References from the other calls have no record in the map, so for them this does nothing.
    std::lock_guard<std::mutex> lock(g_queriesMutex);
    const auto it = g_queries.find(sdRef);
    if (it == g_queries.end())
        return;
    // Inside its own callback the record is still in use further up the stack, so it is only
    // marked, and DNSServiceProcessResult erases it later.
    if (deferred)
        it->second->released = true;
    else
        g_queries.erase(it);
}

} // namespace

// The first call loads the library, so it may take as long as dlopen does.
bool libraryLoaded() { return library().handle != nullptr; }

// Points into a static string that is not changed after loading, so it stays valid until static
// objects are destroyed at exit.
const char *libraryName() { return library().name.c_str(); }

int DNSServiceRefSockFD(DNSServiceRef sdRef)
{
    const auto fn = entryPoint<SockFdFn>(g_sockFd, "DNSServiceRefSockFD");
    // -1 is no valid descriptor: callers must check for it before they poll.
    return fn ? fn(sdRef) : -1;
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef)
{
    const auto fn = entryPoint<ProcessResultFn>(g_processResult, "DNSServiceProcessResult");
    if (!fn)
        return kDNSServiceErr_ServiceNotRunning;
    // A callback may itself process another reference; saving the outer one and putting it back
    // keeps the mark right for the rest of the outer call.
    DNSServiceRef outer = t_processing;
    t_processing = sdRef;
    const DNSServiceErrorType result = fn(sdRef);
    t_processing = outer;
    // A look-up deallocated by its own callback is gone for good now.
    {
        std::lock_guard<std::mutex> lock(g_queriesMutex);
        // The reference may have been deallocated during the call above, so here it serves only as
        // a map key and is not passed to the library again.
        const auto it = g_queries.find(sdRef);
        if (it != g_queries.end() && it->second->released)
            g_queries.erase(it);
    }
    return result;
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef)
{
    const auto fn = entryPoint<DeallocateFn>(g_deallocate, "DNSServiceRefDeallocate");
    if (!fn || !sdRef)
        return;
    // The library joins the reference's worker before returning, so no
    // callback for it can run afterwards, except when we are inside one.
    fn(sdRef);
    // Comes after the library's call because callbacks may still use the record until that
    // returns.
    forgetAddrQuery(sdRef, t_processing == sdRef);
}

DNSServiceErrorType DNSServiceRegister(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                       const char *name, const char *regtype, const char *domain, const char *host,
                                       uint16_t port, uint16_t txtLen, const void *txtRecord,
                                       DNSServiceRegisterReply callBack, void *context)
{
    const auto fn = entryPoint<RegisterFn>(g_register, "DNSServiceRegister");
    if (!fn)
        return kDNSServiceErr_ServiceNotRunning;
    // Arguments pass through unchanged, so the API's own conventions hold, among them a port in
    // network byte order.
    return fn(sdRef, flags, interfaceIndex, name, regtype, domain, host, port, txtLen, txtRecord, callBack, context);
}

DNSServiceErrorType DNSServiceResolve(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                      const char *name, const char *regtype, const char *domain,
                                      DNSServiceResolveReply callBack, void *context)
{
    const auto fn = entryPoint<ResolveFn>(g_resolve, "DNSServiceResolve");
    // A missing library and a library without this function give the same error, here and in the
    // other wrappers that return an error code.
    if (!fn)
        return kDNSServiceErr_ServiceNotRunning;
    return fn(sdRef, flags, interfaceIndex, name, regtype, domain, callBack, context);
}

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                          DNSServiceProtocol protocol, const char *hostname,
                                          DNSServiceGetAddrInfoReply callBack, void *context)
{
    // The library's own function is preferred; its look-ups never enter the map. The emulation
    // takes over for libraries such as Avahi's compatibility layer, and supports a single address
    // family per call.
    if (const auto fn = entryPoint<GetAddrInfoFn>(g_getAddrInfo, "DNSServiceGetAddrInfo"))
        return fn(sdRef, flags, interfaceIndex, protocol, hostname, callBack, context);
    if (const auto query = entryPoint<QueryRecordFn>(g_queryRecord, "DNSServiceQueryRecord"))
        return emulatedGetAddrInfo(query, sdRef, flags, interfaceIndex, protocol, hostname, callBack, context);
    return kDNSServiceErr_ServiceNotRunning;
}

DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                          const char *fullname, uint16_t rrtype, uint16_t rrclass,
                                          DNSServiceQueryRecordReply callBack, void *context)
{
    // Shares its cached slot with the emulation above, but hands raw records straight to the
    // caller's callback and keeps no record of the query.
    const auto fn = entryPoint<QueryRecordFn>(g_queryRecord, "DNSServiceQueryRecord");
    if (!fn)
        return kDNSServiceErr_ServiceNotRunning;
    return fn(sdRef, flags, interfaceIndex, fullname, rrtype, rrclass, callBack, context);
}

} // namespace velmarinth::platform::dnssd
