/*
 * Prints to stderr the milliseconds elapsed since the microsecond timestamp in VELMAR_T0; prints
 * nothing when it is unset.
 */
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
inline void tmark(const char* what)
{
    /* Both statics are set on the first call, so later environment changes are ignored. */
    static const char* t0s = std::getenv("VELMAR_T0");
    if (!t0s) return;
    static const long long t0 = std::atoll(t0s);
    long long now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::fprintf(stderr, "MARK  %8.1f ms %s\n", (now - t0) / 1000.0, what);
}
