#pragma once
// Whether this build runs under AddressSanitizer, which keeps freed memory in its
// quarantine: a test of peak memory means nothing there. GCC says so by a macro, clang by a
// feature test.
#if defined(__SANITIZE_ADDRESS__)
#define QUORVANE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVANE_UNDER_ASAN 1
#endif
#endif
#ifndef QUORVANE_UNDER_ASAN
#define QUORVANE_UNDER_ASAN 0
#endif
