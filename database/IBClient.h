// The Firebird client library as one table of entry points, bound once per
// process and shared by every connection, transaction and statement object.
// Binding is safe from any thread; the objects themselves live on one thread.
#pragma once

#include <ibase.h>

#include <string>

namespace koravel {

// isc_interprete is deprecated in ibase.h but is the call the failure texts are
// built with; naming its type must not turn into a build failure.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Every client-library call the access layer makes, for X(name) lists.
#define KORAVEL_FB_CLIENT_CALLS(X)                                                                    \
  X(isc_attach_database) X(isc_detach_database) X(isc_database_info) X(isc_start_multiple)            \
  X(isc_commit_transaction) X(isc_commit_retaining) X(isc_rollback_transaction)                       \
  X(isc_rollback_retaining) X(isc_dsql_alloc_statement2) X(isc_dsql_prepare) X(isc_dsql_sql_info)     \
  X(isc_dsql_describe_bind) X(isc_dsql_describe) X(isc_dsql_execute) X(isc_dsql_execute2)             \
  X(isc_dsql_set_cursor_name) X(isc_dsql_fetch) X(isc_dsql_free_statement) X(isc_create_blob2)        \
  X(isc_put_segment) X(isc_open_blob2) X(isc_get_segment) X(isc_close_blob) X(isc_interprete)         \
  X(isc_sqlcode) X(isc_vax_integer) X(fb_cancel_operation)

// One pointer per client-library call the access layer makes.
struct FbClientApi {
#define KORAVEL_FB_CLIENT_SLOT(fn) decltype(&::fn) fn;
  KORAVEL_FB_CLIENT_CALLS(KORAVEL_FB_CLIENT_SLOT)
#undef KORAVEL_FB_CLIENT_SLOT
  // The object interface of a classic statement or transaction, which Firebird
  // 4.0 and later client libraries give (the object passed back holds a
  // reference), and the interface's root; nullptr where the library lacks them.
  ISC_STATUS (*fb_get_statement_interface)(ISC_STATUS*, void*, isc_stmt_handle*) = nullptr;
  ISC_STATUS (*fb_get_transaction_interface)(ISC_STATUS*, void*, isc_tr_handle*) = nullptr;
  void* (*fb_get_master_interface)() = nullptr;
};

#pragma GCC diagnostic pop

// The real client library, loaded and resolved on the first call: each of
// ClientLibraryNames in turn, the first that loads whole. A failure
// raises EIBClientError 1 and leaves nothing cached, so the next call tries again.
const FbClientApi& BindClientLibrary();

// Loads `soname` and resolves every entry point; raises EIBClientError 1 when the
// library or one of its entry points is missing (the three of the object
// interface may be missing). Does not touch the process binding.
FbClientApi LoadClientLibrary(const std::string& soname);

// Objects created after this call use `api` (which must outlive them); nullptr
// restores the real library.
void SetClientLibraryForTesting(const FbClientApi* api);

// The table a newly created object uses: the testing table if one is set,
// otherwise the bound real library (binding it if needed).
const FbClientApi& CurrentClientLibrary();

}  // namespace koravel
