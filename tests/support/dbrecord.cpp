/*
 * Replaces the client library's function table with one whose entries record each call, run any
 * due hook, then either return a prepared failure or pass the call on to the real library. The
 * entries are plain function pointers with no object of their own, so they find the live recorder
 * through one process-wide pointer. A call failed on purpose is therefore still in the record. The
 * rest drives a private server through a shell script: construction claims a port and lays out the
 * folder, Start launches the process, and Kill ends it but leaves the folder, so Start may follow
 * again.
 */
#include "support/dbrecord.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <tuple>

namespace koravel::test {
namespace {

RecordingClient* g_current = nullptr;

// Must yield the library's own table, not the one installed for testing; otherwise each recording
// entry would call itself without end.
const FbClientApi& Real() { return BindClientLibrary(); }

// Takes an explicit length because parameter blocks are binary and may hold zero bytes; a null
// pointer is recorded as empty.
std::string Bytes(const char* data, size_t length) {
  return data == nullptr ? std::string() : std::string(data, length);
}

// Entry that records its name and passes the call on (or fails it when told to).
#define KORAVEL_PASS(fn)                                                \
  table_.fn = [](auto... args) {                                        \
    RecordingClient& rec = RecordingClient::Current();                  \
    ISC_STATUS* status = std::get<0>(std::tuple(args...));              \
    rec.Note(#fn);                                                      \
    if (rec.TakeFailure(#fn, status)) return status[1];                 \
    return Real().fn(args...);                                          \
  }


// Tries a bind on loopback and gives the port back at once, so the answer holds only for that
// moment. A socket that cannot be created counts as a busy port, which makes the caller move on.
bool PortFree(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The single quotes keep an argument with spaces in one piece. The result is the raw status of
// std::system, so callers compare it with 0 and nothing else. Error output still reaches the
// test's console.
int RunScript(const std::vector<std::string>& args) {
  std::string command;
  for (const std::string& a : args) command += "'" + a + "' ";
  return std::system((command + ">/dev/null").c_str());
}

}  // namespace

RecordingClient::RecordingClient() {
  if (g_current != nullptr) throw std::logic_error("one RecordingClient at a time");
  table_.isc_attach_database = [](ISC_STATUS* st, short length, const ISC_SCHAR* name,
                                  isc_db_handle* db, short dpb_length, const ISC_SCHAR* dpb) {
    RecordingClient& rec = Current();
    rec.Note("isc_attach_database",
             Bytes(name, static_cast<size_t>(length)) + "|" +
                 Bytes(dpb, static_cast<size_t>(dpb_length)));
    if (rec.TakeFailure("isc_attach_database", st)) return st[1];
    return Real().isc_attach_database(st, length, name, db, dpb_length, dpb);
  };
  table_.isc_start_multiple = [](ISC_STATUS* st, isc_tr_handle* tr, short count, void* vector) {
    // Mirrors the memory layout of one entry in the vector that isc_start_multiple takes, so field
    // order and types must stay as they are. Only the first entry's parameter block is recorded;
    // the number of databases goes into the call's number.
    struct Element {
      isc_db_handle* db;
      int length;
      const char* tpb;
    };
    const Element* e = static_cast<const Element*>(vector);
    RecordingClient& rec = Current();
    rec.Note("isc_start_multiple", Bytes(e->tpb, static_cast<size_t>(e->length)), count);
    if (rec.TakeFailure("isc_start_multiple", st)) return st[1];
    return Real().isc_start_multiple(st, tr, count, vector);
  };
  table_.isc_dsql_prepare = [](ISC_STATUS* st, isc_tr_handle* tr, isc_stmt_handle* stmt,
                               unsigned short length, const ISC_SCHAR* text, unsigned short dialect,
                               XSQLDA* da) {
    RecordingClient& rec = Current();
    // A length of 0 tells the library that the text ends at its zero byte, so the record has to
    // read it the same way.
    rec.Note("isc_dsql_prepare", length == 0 ? std::string(text) : Bytes(text, length), dialect);
    if (rec.TakeFailure("isc_dsql_prepare", st)) return st[1];
    return Real().isc_dsql_prepare(st, tr, stmt, length, text, dialect, da);
  };
  table_.isc_dsql_free_statement = [](ISC_STATUS* st, isc_stmt_handle* stmt, unsigned short option) {
    RecordingClient& rec = Current();
    rec.Note("isc_dsql_free_statement", {}, option);
    if (rec.TakeFailure("isc_dsql_free_statement", st)) return st[1];
    return Real().isc_dsql_free_statement(st, stmt, option);
  };
  table_.isc_put_segment = [](ISC_STATUS* st, isc_blob_handle* blob, unsigned short length,
                              const ISC_SCHAR* data) {
    RecordingClient& rec = Current();
    rec.Note("isc_put_segment", Bytes(data, length));
    if (rec.TakeFailure("isc_put_segment", st)) return st[1];
    return Real().isc_put_segment(st, blob, length, data);
  };
  // The macro suits functions whose status vector is the first parameter; the generic lambda takes
  // its parameter types from the table field it is assigned to. Only the name is recorded for
  // these.
  KORAVEL_PASS(isc_detach_database);
  KORAVEL_PASS(isc_database_info);
  KORAVEL_PASS(isc_commit_transaction);
  KORAVEL_PASS(isc_commit_retaining);
  KORAVEL_PASS(isc_rollback_transaction);
  KORAVEL_PASS(isc_rollback_retaining);
  KORAVEL_PASS(isc_dsql_alloc_statement2);
  KORAVEL_PASS(isc_dsql_sql_info);
  KORAVEL_PASS(isc_dsql_describe_bind);
  KORAVEL_PASS(isc_dsql_describe);
  KORAVEL_PASS(isc_dsql_execute);
  KORAVEL_PASS(isc_dsql_execute2);
  table_.isc_dsql_set_cursor_name = [](ISC_STATUS* st, isc_stmt_handle* stmt, const ISC_SCHAR* name,
                                        unsigned short type) {
    RecordingClient& rec = Current();
    rec.Note("isc_dsql_set_cursor_name", name, type);
    if (rec.TakeFailure("isc_dsql_set_cursor_name", st)) return st[1];
    return Real().isc_dsql_set_cursor_name(st, stmt, name, type);
  };
  KORAVEL_PASS(isc_dsql_fetch);
  KORAVEL_PASS(isc_create_blob2);
  KORAVEL_PASS(isc_open_blob2);
  KORAVEL_PASS(isc_get_segment);
  KORAVEL_PASS(isc_close_blob);
  // These four go straight to the library, so they are never recorded, and FailNext or Before on
  // their names has no effect.
  table_.isc_interprete = Real().isc_interprete;
  table_.isc_sqlcode = Real().isc_sqlcode;
  table_.isc_vax_integer = Real().isc_vax_integer;
  table_.fb_cancel_operation = Real().fb_cancel_operation;
  // Published last, once the table is full, so that no call can arrive through an empty entry.
  g_current = this;
  SetClientLibraryForTesting(&table_);
}

RecordingClient::~RecordingClient() {
  // The table is withdrawn before the pointer is cleared, because an entry that runs without a
  // recorder aborts in Current().
  SetClientLibraryForTesting(nullptr);
  g_current = nullptr;
}

RecordingClient& RecordingClient::Current() {
  if (g_current == nullptr) std::abort();
  return *g_current;
}

void RecordingClient::Note(const char* name, std::string bytes, long number) {
  calls_.push_back({name, std::move(bytes), number});
}

void RecordingClient::Before(const std::string& name, int nth, std::function<void()> action) {
  hooks_.push_back({name, nth, std::move(action)});
}

// Runs at each recorded call, after Note. Hooks count down first: with nth = 2 the first call
// leaves 1, the second reaches 0 and runs the action, and later calls skip the spent hook. An
// action must not call Before, since growing hooks_ would invalidate this loop. A pending failure
// is then copied into the caller's vector and removed, so it strikes once.
bool RecordingClient::TakeFailure(const char* name, ISC_STATUS* status) {
  for (Hook& hook : hooks_) {
    if (hook.name == name && hook.remaining > 0 && --hook.remaining == 0) hook.action();
  }
  auto it = failures_.find(name);
  if (it == failures_.end()) return false;
  std::copy(it->second.begin(), it->second.end(), status);
  failures_.erase(it);
  return true;
}

void RecordingClient::FailNext(const std::string& name, std::vector<ISC_STATUS> status) {
  // TakeFailure copies the whole vector into the caller's status array, which holds
  // ISC_STATUS_LENGTH elements. The entry then returns element 1, so a useful vector looks like
  // {isc_arg_gds, code, isc_arg_end}.
  if (status.size() > ISC_STATUS_LENGTH) throw std::logic_error("status vector too long");
  // One failure is kept per name: a second FailNext before the call replaces the first.
  failures_[name] = std::move(status);
}

std::vector<RecordingClient::Call> RecordingClient::CallsOf(const std::string& name) const {
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

std::vector<std::string> RecordingClient::Names() const {
  std::vector<std::string> out;
  for (const Call& c : calls_) out.push_back(c.name);
  return out;
}

WorkerObjects::WorkerObjects(const TestDb& db)
    : WorkerObjects(db.ConnectionString(), db.Server().password) {}

// The members are built in declaration order before this body runs, database first because the
// others take a reference to it.
WorkerObjects::WorkerObjects(const std::string& connection_string, const std::string& password) {
  database.SetDatabaseName(connection_string);
  database.SetOptions({"SYSDBA", password});
}

OwnServer::OwnServer(const std::string& root, const std::string& password)
    : script_(RequiredEnv("KORAVEL_TEST_FBSERVER_SCRIPT")), root_(root), password_(password) {
  // Spread parallel test programs over the range; a claim file keeps two of them
  // from taking the same free port before either server listens.
  const std::string work = RequiredEnv("KORAVEL_TEST_WORK");
  // Above the range Linux hands out to outgoing connections (to 60999), one of
  // which could take the port between this look and the server's bind.
  for (int port = 62000 + (getpid() % 500) * 2; port < 65000; ++port) {
    // Process 12345 starts at 62000 + 345 * 2 = 62690 and moves up one port at a time.
    if (!PortFree(port)) continue;
    const std::string claim = work + "/port-" + std::to_string(port) + ".claim";
    // O_EXCL makes creation fail when the file exists, so of two programs that both saw the port
    // free only one gets it. The file's existence is the claim; its content is not used.
    const int fd = open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) continue;
    close(fd);
    port_ = port;
    claim_ = claim;
    break;
  }
  if (port_ == 0) throw std::runtime_error("no free port for a private server");
  if (RunScript({script_, "setup", root_, std::to_string(port_), password_}) != 0)
    throw std::runtime_error("server setup failed under " + root_);
}

OwnServer::~OwnServer() {
  // The server has to be gone before the claim is released, or another program could claim a port
  // still in use.
  Kill();
  if (!claim_.empty()) unlink(claim_.c_str());
}

void OwnServer::Start() {
  // A second Start while a server is held does nothing; after Kill it launches a new one on the
  // same folder and port.
  if (server_) return;
  server_ = std::make_unique<ChildProcess>(std::vector<std::string>{script_, "run", root_}, root_ + "/server.log");
  const bool listening = RunScript({script_, "wait", std::to_string(port_)}) == 0;
  // A server that exited at once left the port to someone else.
  if (!listening || !server_->Running()) {
    // Also empties server_, so a later Start tries again instead of returning early.
    Kill();
    throw std::runtime_error("the private server did not come up on port " + std::to_string(port_));
  }
}

void OwnServer::Signal(int signo) {
  if (server_) server_->Signal(signo);
}

void OwnServer::Kill() {
  if (!server_) return;
  // SIGKILL also ends a server frozen with SIGSTOP, which would leave a SIGTERM pending.
  server_->Signal(SIGKILL);
  server_->Wait(std::chrono::seconds(30));
  // With server_ empty, further calls of Kill and Signal do nothing.
  server_.reset();
}

}  // namespace koravel::test
