#pragma once
// Which sanitizer this test was built with, for the few bounds that depend
// on it. g++ defines __SANITIZE_*__; clang answers __has_feature.

namespace velmarinth::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// A bound on how long a wait may take, stretched for a sanitizer build: the
// instrumented program runs two to four times slower, more still on a
// machine running many tests at once. Only ever an upper bound: a wait that
// is met ends at once.
constexpr int sanitizerBound(int ms)
{
    return kThreadSanitizer ? ms * 4 : kAddressSanitizer ? ms * 2 : ms;
}

} // namespace velmarinth::test
