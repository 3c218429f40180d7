#include "database/IBClient.h"

#include "database/IBError.h"

namespace koravel {

const FbClientApi& BindClientLibrary() { IBClientError(ibc::kLibraryNotFound); }
FbClientApi LoadClientLibrary(const std::string&) { IBClientError(ibc::kLibraryNotFound); }
void SetClientLibraryForTesting(const FbClientApi*) {}
const FbClientApi& CurrentClientLibrary() { return BindClientLibrary(); }

}  // namespace koravel
