#pragma once
// The DNS-SD client calls that advertisement and its self-check need, bound
// at run time to Avahi's Bonjour-compatible library (libdns_sd.so.1). The
// program has no link-time dependency on it: when the library or one of its
// entry points is missing, each call returns the failure value below, and
// discovery falls back to its own mDNS responder.
//
// The functions carry the names, argument lists and results of the DNS-SD
// API, in our own namespace so that they never clash with the library's
// symbols. Avahi's library has no DNSServiceGetAddrInfo; when the entry point
// is missing, the address look-up runs as a DNSServiceQueryRecord for the A
// (or AAAA) record and delivers each answer to the same callback.
//
// The library is opened once, on the first call, and stays loaded until the
// process ends. VELMARINTH_DNSSD_LIBRARY names another library to open (an
// unloadable name makes every call fail, as on a machine without Avahi).
//
// Threads: any thread may call; the callbacks of a reference run inside
// DNSServiceProcessResult on the thread that calls it (the GUI thread here).

#include <cstdint>

struct sockaddr;

namespace velmarinth::platform::dnssd {

struct ServiceRecord; // opaque, owned by the library
using DNSServiceRef = ServiceRecord *;
using DNSServiceFlags = uint32_t;
using DNSServiceErrorType = int32_t;
using DNSServiceProtocol = uint32_t;

inline constexpr DNSServiceErrorType kDNSServiceErr_NoError = 0;
inline constexpr DNSServiceErrorType kDNSServiceErr_Unknown = -65537;
inline constexpr DNSServiceErrorType kDNSServiceErr_BadParam = -65540;
inline constexpr DNSServiceErrorType kDNSServiceErr_Unsupported = -65544;
inline constexpr DNSServiceErrorType kDNSServiceErr_NoSuchRecord = -65554;
// Also what every call returns when the library or its entry point is missing.
inline constexpr DNSServiceErrorType kDNSServiceErr_ServiceNotRunning = -65563;

inline constexpr DNSServiceFlags kDNSServiceFlagsMoreComing = 0x1;
inline constexpr DNSServiceFlags kDNSServiceFlagsAdd = 0x2;

inline constexpr DNSServiceProtocol kDNSServiceProtocol_IPv4 = 0x1;
inline constexpr DNSServiceProtocol kDNSServiceProtocol_IPv6 = 0x2;

inline constexpr uint16_t kDNSServiceType_A = 1;
inline constexpr uint16_t kDNSServiceType_AAAA = 28;
inline constexpr uint16_t kDNSServiceClass_IN = 1;

using DNSServiceRegisterReply = void (*)(DNSServiceRef sdRef, DNSServiceFlags flags, DNSServiceErrorType errorCode,
                                         const char *name, const char *regtype, const char *domain, void *context);
using DNSServiceResolveReply = void (*)(DNSServiceRef sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                        DNSServiceErrorType errorCode, const char *fullname, const char *hosttarget,
                                        uint16_t port, uint16_t txtLen, const unsigned char *txtRecord, void *context);
using DNSServiceGetAddrInfoReply = void (*)(DNSServiceRef sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                            DNSServiceErrorType errorCode, const char *hostname,
                                            const struct sockaddr *address, uint32_t ttl, void *context);
using DNSServiceQueryRecordReply = void (*)(DNSServiceRef sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                            DNSServiceErrorType errorCode, const char *fullname, uint16_t rrtype,
                                            uint16_t rrclass, uint16_t rdlen, const void *rdata, uint32_t ttl,
                                            void *context);

// -1 without the library.
int DNSServiceRefSockFD(DNSServiceRef sdRef);
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef);
void DNSServiceRefDeallocate(DNSServiceRef sdRef);
// `port` is in network byte order.
DNSServiceErrorType DNSServiceRegister(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                       const char *name, const char *regtype, const char *domain, const char *host,
                                       uint16_t port, uint16_t txtLen, const void *txtRecord,
                                       DNSServiceRegisterReply callBack, void *context);
DNSServiceErrorType DNSServiceResolve(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                      const char *name, const char *regtype, const char *domain,
                                      DNSServiceResolveReply callBack, void *context);
// With the emulation, `protocol` must name exactly one of IPv4 and IPv6
// (kDNSServiceErr_Unsupported otherwise).
DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                          DNSServiceProtocol protocol, const char *hostname,
                                          DNSServiceGetAddrInfoReply callBack, void *context);
DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                          const char *fullname, uint16_t rrtype, uint16_t rrclass,
                                          DNSServiceQueryRecordReply callBack, void *context);

// Whether the library could be opened (opens it on first use).
bool libraryLoaded();
// The file name that was (or would be) opened.
const char *libraryName();

} // namespace velmarinth::platform::dnssd
