#include "database/IBDatabase.h"

#include "database/IBError.h"

namespace koravel {

TIBDatabase::TIBDatabase() : api_(&CurrentClientLibrary()) {}
TIBDatabase::~TIBDatabase() = default;
void TIBDatabase::SetDatabaseName(const std::string& name) { database_name_ = name; }
void TIBDatabase::ParamsClear() { params_.clear(); }
void TIBDatabase::ParamsAdd(const std::string& line) { params_.push_back(line); }
void TIBDatabase::SetConnected(bool) { IBClientError(ibc::kUnknownError); }

TIBTransaction::TIBTransaction(TIBDatabase& db) : db_(&db), api_(&CurrentClientLibrary()) {}
TIBTransaction::~TIBTransaction() = default;
void TIBTransaction::StartTransaction() { IBClientError(ibc::kUnknownError); }
void TIBTransaction::Commit() { IBClientError(ibc::kUnknownError); }
void TIBTransaction::CommitRetaining() { IBClientError(ibc::kUnknownError); }
void TIBTransaction::RollbackRetaining() { IBClientError(ibc::kUnknownError); }

struct TIBQuery::Impl {};
TIBQuery::TIBQuery(TIBDatabase& db, TIBTransaction& tr)
    : db_(&db), tr_(&tr), api_(&CurrentClientLibrary()), impl_(std::make_unique<Impl>()) {}
TIBQuery::~TIBQuery() = default;
void TIBQuery::SetSQL(const std::string& text) { sql_ = text; }
std::string TIBQuery::ProcessedSQL() const { return sql_; }
void TIBQuery::Prepare() { IBClientError(ibc::kUnknownError); }
void TIBQuery::Open() { IBClientError(ibc::kUnknownError); }
void TIBQuery::Next() { IBClientError(ibc::kUnknownError); }
void TIBQuery::Close() {}
TIBField TIBQuery::FieldByName(const std::string&) const { IBClientError(ibc::kUnknownError); }
int TIBQuery::FieldCount() const { return 0; }
void TIBQuery::SetParamAsString(const std::string& name, const std::string& value) {
  params_.emplace_back(name, value);
}
void TIBQuery::ClearParams() { params_.clear(); }
void TIBQuery::ExecSQL() { IBClientError(ibc::kUnknownError); }

}  // namespace koravel
