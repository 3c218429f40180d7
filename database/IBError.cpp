#include "database/IBError.h"

#include "database/IBClient.h"

namespace koravel {

EIBError::EIBError(int sql_code, const std::string& message)
    : std::runtime_error(message), sql_code_(sql_code) {}

EIBInterBaseError::EIBInterBaseError(int sql_code, long ib_error_code, const std::string& message)
    : EIBError(sql_code, message), ib_error_code_(ib_error_code) {}

void IBClientError(int number, long, long) { throw EIBClientError(number, "Unknown error"); }
void IBClientError(int number, const std::string&) { throw EIBClientError(number, "Unknown error"); }
std::string StatusVectorText(const FbClientApi&, const ISC_STATUS*) { return {}; }
void IBDataBaseError(const FbClientApi&, const ISC_STATUS* status) {
  throw EIBInterBaseError(0, status[1], "");
}
bool StatusHasCode(const ISC_STATUS*, ISC_STATUS) { return false; }
bool StatusIsConnectionLoss(const ISC_STATUS*) { return false; }

}  // namespace koravel
