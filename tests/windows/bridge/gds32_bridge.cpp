// gds32.dll for the Windows program under Wine, built with winegcc as a Winelib
// DLL: each client call the program resolves is exported with the Windows
// calling convention and forwarded unchanged to the Linux client library
// (libfbclient.so.2), so that koravel.exe reaches a real Firebird server
// through the real client library. The exports are generated from the
// program's own list of calls (KORAVEL_FB_CLIENT_CALLS); every export's handler
// is koravel_bridge_ and the call's name. Any thread, as the library itself.
//
// winegcc defines WIN32, _WIN32, __WIN32__ and _WIN64, under which ibase.h would
// declare the library's functions __stdcall, which on x86-64 means the Windows
// convention: the library, built for Linux, would then be called wrongly. They
// are hidden while ibase.h is read.
#pragma push_macro("WIN32")
#pragma push_macro("_WIN32")
#pragma push_macro("__WIN32__")
#pragma push_macro("_WIN64")
#undef WIN32
#undef _WIN32
#undef __WIN32__
#undef _WIN64
#include <ibase.h>
#pragma pop_macro("_WIN64")
#pragma pop_macro("__WIN32__")
#pragma pop_macro("_WIN32")
#pragma pop_macro("WIN32")

#include <type_traits>

#include "database/IBClient.h"
#include "tests/windows/bridge/client_abi.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// ms_abi makes a forwarder take its arguments where Windows code puts them and preserve the
// registers Windows callers expect to keep. extern "C" leaves the symbol unmangled, so an export
// can refer to it by its plain name.
#define KORAVEL_BRIDGE extern "C" __attribute__((ms_abi))

// The convention changes inside the body: the six arguments arrive the Windows way, four in
// registers and two on the stack, and the compiler passes them on the Linux way, all six in
// registers. The forwarders below work alike; none keeps state or inspects the status vector.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_attach_database(ISC_STATUS* status, short name_length,
                                                             const ISC_SCHAR* name, isc_db_handle* db,
                                                             short dpb_length, const ISC_SCHAR* dpb) {
  return isc_attach_database(status, name_length, name, db, dpb_length, dpb);
}

// The library clears the caller's handle on success, which works because the pointer itself is
// passed on, not a copy of the handle.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_detach_database(ISC_STATUS* status, isc_db_handle* db) {
  return isc_detach_database(status, db);
}

// The answer is written straight into the program's buffer; buffer_length is its limit.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_database_info(ISC_STATUS* status, isc_db_handle* db, short items_length,
                                                           const ISC_SCHAR* items, short buffer_length,
                                                           ISC_SCHAR* buffer) {
  return isc_database_info(status, db, items_length, items, buffer_length, buffer);
}

// The vector holds one entry per database taking part, count in all. Being a void pointer, it
// gives the signature check at the end no entry type to compare.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_start_multiple(ISC_STATUS* status, isc_tr_handle* tr, short count,
                                                            void* vector) {
  return isc_start_multiple(status, tr, count, vector);
}

// Ends the transaction and clears the handle, unlike the retaining form below.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_commit_transaction(ISC_STATUS* status, isc_tr_handle* tr) {
  return isc_commit_transaction(status, tr);
}

// The handle stays valid afterwards, so the program can go on with the same transaction handle
// after each task.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_commit_retaining(ISC_STATUS* status, isc_tr_handle* tr) {
  return isc_commit_retaining(status, tr);
}

KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_rollback_transaction(ISC_STATUS* status, isc_tr_handle* tr) {
  return isc_rollback_transaction(status, tr);
}

// Undoes the work but keeps the handle usable, so a failure can still be recorded through it.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_rollback_retaining(ISC_STATUS* status, isc_tr_handle* tr) {
  return isc_rollback_retaining(status, tr);
}

// The new handle is written through stmt, a 32-bit value on both sides.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_dsql_alloc_statement2(ISC_STATUS* status, isc_db_handle* db,
                                                                   isc_stmt_handle* stmt) {
  return isc_dsql_alloc_statement2(status, db, stmt);
}

// A length of 0 tells the library that sql is zero-terminated. The caller sets sqln in the XSQLDA
// beforehand to say how many columns it has room for.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_dsql_prepare(ISC_STATUS* status, isc_tr_handle* tr,
                                                          isc_stmt_handle* stmt, unsigned short length,
                                                          const ISC_SCHAR* sql, unsigned short dialect,
                                                          XSQLDA* out) {
  return isc_dsql_prepare(status, tr, stmt, length, sql, dialect, out);
}

// Asks about a statement rather than a database, so it takes no database handle.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_dsql_sql_info(ISC_STATUS* status, isc_stmt_handle* stmt,
                                                           short items_length, const ISC_SCHAR* items,
                                                           short buffer_length, ISC_SCHAR* buffer) {
  return isc_dsql_sql_info(status, stmt, items_length, items, buffer_length, buffer);
}

// Describes the statement's input parameters; isc_dsql_describe below does the same for its result
// columns.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_dsql_describe_bind(ISC_STATUS* status, isc_stmt_handle* stmt,
                                                                unsigned short version, XSQLDA* in) {
  return isc_dsql_describe_bind(status, stmt, version, in);
}

// When sqld comes back larger than sqln, the caller must enlarge the XSQLDA and describe again.
// With the pinned sizes, room for two columns takes 184 + 160 = 344 bytes.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_dsql_describe(ISC_STATUS* status, isc_stmt_handle* stmt,
                                                           unsigned short version, XSQLDA* out) {
  return isc_dsql_describe(status, stmt, version, out);
}

// Has no place for output values; a statement returning a row directly goes through
// isc_dsql_execute2.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_dsql_execute(ISC_STATUS* status, isc_tr_handle* tr,
                                                          isc_stmt_handle* stmt, unsigned short version,
                                                          const XSQLDA* in) {
  return isc_dsql_execute(status, tr, stmt, version, in);
}

// The two descriptors are easy to swap, as they share a type and the signature check cannot tell
// them apart: in carries parameters, out receives a directly returned row.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_dsql_execute2(ISC_STATUS* status, isc_tr_handle* tr,
                                                           isc_stmt_handle* stmt, unsigned short version,
                                                           const XSQLDA* in, const XSQLDA* out) {
  return isc_dsql_execute2(status, tr, stmt, version, in, out);
}

// The name has no length argument and so must be zero-terminated.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_dsql_set_cursor_name(ISC_STATUS* status, isc_stmt_handle* stmt,
                                                                  const ISC_SCHAR* name, unsigned short type) {
  return isc_dsql_set_cursor_name(status, stmt, name, type);
}

// The result must reach the program untouched: 0 means a row, 100 the end of the rows, other
// values a failure. Column values land in the program's own memory through the sqldata and sqlind
// pointers, hence the pinned offsets.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_dsql_fetch(ISC_STATUS* status, isc_stmt_handle* stmt,
                                                        unsigned short version, const XSQLDA* out) {
  return isc_dsql_fetch(status, stmt, version, out);
}

// The option decides what is left: closing ends the cursor and keeps the statement for another
// execution, dropping releases the statement itself.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_dsql_free_statement(ISC_STATUS* status, isc_stmt_handle* stmt,
                                                                 unsigned short option) {
  return isc_dsql_free_statement(status, stmt, option);
}

// The library fills in both the blob handle and the id, the latter being what a row stores.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_create_blob2(ISC_STATUS* status, isc_db_handle* db, isc_tr_handle* tr,
                                                          isc_blob_handle* blob, ISC_QUAD* id, short bpb_length,
                                                          const ISC_SCHAR* bpb) {
  return isc_create_blob2(status, db, tr, blob, id, bpb_length, bpb);
}

// An unsigned short limits a segment to 65535 bytes, so longer content takes several calls.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_put_segment(ISC_STATUS* status, isc_blob_handle* blob,
                                                         unsigned short length, const ISC_SCHAR* segment) {
  return isc_put_segment(status, blob, length, segment);
}

// The parameter block is ISC_USHORT and ISC_UCHAR here but short and ISC_SCHAR in
// isc_create_blob2; the difference is the library's and must stay, or the signature check fails.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_open_blob2(ISC_STATUS* status, isc_db_handle* db, isc_tr_handle* tr,
                                                        isc_blob_handle* blob, ISC_QUAD* id, ISC_USHORT bpb_length,
                                                        const ISC_UCHAR* bpb) {
  return isc_open_blob2(status, db, tr, blob, id, bpb_length, bpb);
}

// A nonzero result need not be a failure: it also reports a segment larger than the buffer or the
// end of the blob. The byte count actually read arrives through length.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_get_segment(ISC_STATUS* status, isc_blob_handle* blob,
                                                         unsigned short* length, unsigned short buffer_length,
                                                         ISC_SCHAR* buffer) {
  return isc_get_segment(status, blob, length, buffer_length, buffer);
}

KORAVEL_BRIDGE ISC_STATUS koravel_bridge_isc_close_blob(ISC_STATUS* status, isc_blob_handle* blob) {
  return isc_close_blob(status, blob);
}

// Each call writes one message and moves the caller's status pointer past it, returning 0 when
// none is left. The double pointer must therefore be passed on as it is, and the entry size must
// agree on both sides.
KORAVEL_BRIDGE ISC_LONG koravel_bridge_isc_interprete(ISC_SCHAR* buffer, ISC_STATUS** status) {
  return isc_interprete(buffer, status);
}

// The code is the return value itself; no status vector is filled in.
KORAVEL_BRIDGE ISC_LONG koravel_bridge_isc_sqlcode(const ISC_STATUS* status) { return isc_sqlcode(status); }

// Reads the bytes with the lowest first, whatever the host's order: 2c 01 00 00 with length 4
// gives 44 + 1 * 256 = 300.
KORAVEL_BRIDGE ISC_LONG koravel_bridge_isc_vax_integer(const ISC_SCHAR* bytes, short length) {
  return isc_vax_integer(bytes, length);
}

// Meant to be called from another thread while a call on the same connection is blocked, so a lock
// shared by the forwarders would defeat it.
KORAVEL_BRIDGE ISC_STATUS koravel_bridge_fb_cancel_operation(ISC_STATUS* status, isc_db_handle* db,
                                                             ISC_USHORT option) {
  return fb_cancel_operation(status, db, option);
}

namespace {

// The library's function type with the Windows calling convention.
template <typename F>
struct WindowsConvention;
// Takes the function type apart to put it together again with ms_abi. A variadic signature does
// not match, and the undefined primary template then stops the build.
template <typename R, typename... A>
struct WindowsConvention<R(A...)> {
  using type = R __attribute__((ms_abi))(A...);
};

}  // namespace

// Every call the program resolves has its forwarder, taking and returning
// exactly what the library's own declaration does.
#define KORAVEL_BRIDGE_CHECK(fn)                                                                            \
  static_assert(std::is_same_v<decltype(koravel_bridge_##fn), WindowsConvention<decltype(::fn)>::type>, \
                "the forwarder of " #fn " differs from ibase.h");
// A listed call without a forwarder fails here too, as its koravel_bridge_ name is undeclared. A
// new call in the list thus needs a forwarder above, with the exact types of ibase.h.
KORAVEL_FB_CLIENT_CALLS(KORAVEL_BRIDGE_CHECK)
#undef KORAVEL_BRIDGE_CHECK
