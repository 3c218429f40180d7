// The section worker's tick when its server dies under a running task: the
// line the administrator reads names the loss, and the next tick runs the task
// once the server is back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "service/main.h"
#include "support/dbrecord.h"
#include "support/env_fixture.h"
#include "support/fbtest.h"
#include "support/logtext.h"
#include "worker/Section.h"

namespace koravel {
namespace {

std::string LogOf(const test::FolderEnv& env) { return test::LogText(env.LogPath()); }

TEST(WorkerLoss, AServerKilledDuringATaskIsNamedInTheLine) {
  test::TempDir dir("worker_loss");
  test::FolderEnv env(dir.Path());
  test::OwnServer server(dir.Path() + "/fb", "pw123");
  server.Start();
  test::TestDb db(test::FbServer{server.Host(), server.DataDir(), server.Password()}, "worker_loss");
  db.CreateTasksTable();
  db.Exec("CREATE TABLE RAN (ID INTEGER)");
  // Long enough to be killed in the middle; due now on the server's own clock.
  db.Exec(
      "INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED) VALUES (1, 'execute block as "
      "declare i bigint = 0; begin while (i < 2000000000) do i = i + 1; end', CURRENT_TIME, 1)");
  db.Detach();

  TFirebirdVexoScheduler service;
  TSectionModule worker(service);
  SectionSettings settings;
  settings.name = std::string("S");
  settings.database = db.ConnectionString();
  settings.password = server.Password();
  worker.Configure(settings);

  std::thread killer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (LogOf(env).find("S: ID_TASKS=1 ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.Kill();
  });
  std::string raised;
  try {
    worker.TimerTimer();
  } catch (const std::exception& e) {
    raised = e.what();
  }
  killer.join();

  const std::string log = LogOf(env);
  const std::string task_line = "S: ID_TASKS=1 execute block as declare i bigint = 0; begin while (i < 2000000000) "
                                "do i = i + 1; end\r\n";
  ASSERT_EQ(log.rfind(task_line + "S: StartTask [exception] ", 0), 0u) << log;
  const std::string line = log.substr(task_line.size());
  EXPECT_TRUE(line.find("Error reading data from the connection") != std::string::npos ||
              line.find("Error writing data to the connection") != std::string::npos)
      << line;
  EXPECT_EQ(line.find("Transaction is not active"), std::string::npos) << line;
  // Nothing was recorded; the transaction went with the connection, and the
  // closing steps have nothing to commit.
  EXPECT_EQ(raised, "");
  EXPECT_FALSE(worker.Connected());
}

}  // namespace
}  // namespace koravel
