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

// One pointer per client-library call the access layer makes.
struct FbClientApi {
  decltype(&::isc_attach_database) isc_attach_database;
  decltype(&::isc_detach_database) isc_detach_database;
  decltype(&::isc_database_info) isc_database_info;
  decltype(&::isc_start_multiple) isc_start_multiple;
  decltype(&::isc_commit_transaction) isc_commit_transaction;
  decltype(&::isc_commit_retaining) isc_commit_retaining;
  decltype(&::isc_rollback_transaction) isc_rollback_transaction;
  decltype(&::isc_rollback_retaining) isc_rollback_retaining;
  decltype(&::isc_dsql_alloc_statement2) isc_dsql_alloc_statement2;
  decltype(&::isc_dsql_prepare) isc_dsql_prepare;
  decltype(&::isc_dsql_sql_info) isc_dsql_sql_info;
  decltype(&::isc_dsql_describe_bind) isc_dsql_describe_bind;
  decltype(&::isc_dsql_describe) isc_dsql_describe;
  decltype(&::isc_dsql_execute) isc_dsql_execute;
  decltype(&::isc_dsql_execute2) isc_dsql_execute2;
  decltype(&::isc_dsql_set_cursor_name) isc_dsql_set_cursor_name;
  decltype(&::isc_dsql_fetch) isc_dsql_fetch;
  decltype(&::isc_dsql_free_statement) isc_dsql_free_statement;
  decltype(&::isc_create_blob2) isc_create_blob2;
  decltype(&::isc_put_segment) isc_put_segment;
  decltype(&::isc_open_blob2) isc_open_blob2;
  decltype(&::isc_get_segment) isc_get_segment;
  decltype(&::isc_close_blob) isc_close_blob;
  decltype(&::isc_interprete) isc_interprete;
  decltype(&::isc_sqlcode) isc_sqlcode;
  decltype(&::isc_vax_integer) isc_vax_integer;
};

#pragma GCC diagnostic pop

// The real client library, loaded and resolved on the first call. A failure
// raises EIBClientError 1 and leaves nothing cached, so the next call tries again.
const FbClientApi& BindClientLibrary();

// Loads `soname` and resolves every entry point; raises EIBClientError 1 when the
// library or one of its entry points is missing. Does not touch the process binding.
FbClientApi LoadClientLibrary(const std::string& soname);

// Objects created after this call use `api` (which must outlive them); nullptr
// restores the real library.
void SetClientLibraryForTesting(const FbClientApi* api);

// The table a newly created object uses: the testing table if one is set,
// otherwise the bound real library (binding it if needed).
const FbClientApi& CurrentClientLibrary();

}  // namespace koravel
