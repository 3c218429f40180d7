// The layout of everything the Windows program hands to the Firebird client
// library, pinned on both sides of the bridge: MinGW-w64 (LLP64) compiles the
// program, the host compiler (LP64) the bridge and the Linux library. Arguments
// cross unconverted, so each size and offset must be the same on both; a plain
// long, the one type that differs, appears in none of the calls. The bridge
// reads ibase.h in its own way first. Compile time only.
#pragma once

#include <ibase.h>

#include <cstddef>

static_assert(sizeof(void*) == 8, "a 64-bit build on both sides");
static_assert(sizeof(FB_API_HANDLE) == 4, "handles are 32-bit on both sides");
static_assert(sizeof(ISC_STATUS) == 8, "status vector entries are pointer-sized on both sides");
static_assert(sizeof(ISC_LONG) == 4 && sizeof(ISC_ULONG) == 4, "ISC_LONG is 32-bit on both sides");
static_assert(sizeof(ISC_QUAD) == 8, "blob ids");

static_assert(sizeof(XSQLVAR) == 160, "XSQLVAR");
static_assert(offsetof(XSQLVAR, sqltype) == 0 && offsetof(XSQLVAR, sqlscale) == 2 &&
                  offsetof(XSQLVAR, sqlsubtype) == 4 && offsetof(XSQLVAR, sqllen) == 6,
              "XSQLVAR: the four shorts");
static_assert(offsetof(XSQLVAR, sqldata) == 8 && offsetof(XSQLVAR, sqlind) == 16, "XSQLVAR: data and indicator");
static_assert(offsetof(XSQLVAR, sqlname_length) == 24 && offsetof(XSQLVAR, sqlname) == 26 &&
                  offsetof(XSQLVAR, relname_length) == 58 && offsetof(XSQLVAR, relname) == 60 &&
                  offsetof(XSQLVAR, ownname_length) == 92 && offsetof(XSQLVAR, ownname) == 94 &&
                  offsetof(XSQLVAR, aliasname_length) == 126 && offsetof(XSQLVAR, aliasname) == 128,
              "XSQLVAR: the names");

static_assert(sizeof(XSQLDA) == 184, "XSQLDA with its one XSQLVAR");
static_assert(offsetof(XSQLDA, version) == 0 && offsetof(XSQLDA, sqldaid) == 2 && offsetof(XSQLDA, sqldabc) == 12 &&
                  offsetof(XSQLDA, sqln) == 16 && offsetof(XSQLDA, sqld) == 18 && offsetof(XSQLDA, sqlvar) == 24,
              "XSQLDA");
