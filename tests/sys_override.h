// Test support: replace entries of the platform table for one scope.
//
//   SysOverride guard;                 // saves the whole table
//   qev_sys.write = [](int, const void *, size_t) -> ssize_t { errno = ENOSPC; return -1; };
//   ...                                // the table is restored when guard ends
#pragma once
#include "platform.h"

class SysOverride {
public:
    SysOverride() : saved_(qev_sys) {}
    ~SysOverride() { qev_sys = saved_; }
    SysOverride(const SysOverride &) = delete;
    SysOverride &operator=(const SysOverride &) = delete;

private:
    qev_sys_table saved_;
};
