-- The tasks table Koravel reads in each database of Koravel.ini (named TASKS,
-- or as the section's TasksTableName says), in a dialect 3 database. isql-fb
-- takes the user and the password from ISC_USER and ISC_PASSWORD, off the
-- command line, where ps would show them:
--   read -rs -p 'SYSDBA password: ' ISC_PASSWORD && echo && export ISC_PASSWORD ISC_USER=SYSDBA
--   isql-fb -bail -q dbserver:/data/accounts.fdb -i tasks.sql
--   unset ISC_PASSWORD ISC_USER
-- Koravel reads and writes these six columns and ignores any others.

CREATE TABLE TASKS (
  ID_TASKS       INTEGER NOT NULL PRIMARY KEY,  -- SMALLINT, INTEGER or BIGINT within the 32-bit range
  TSK_STRING     VARCHAR(4000),                 -- the statement; CHAR, VARCHAR or BLOB SUB_TYPE TEXT
  TSK_TIME       TIME,                          -- the time of day at which the task becomes due
  TSK_LASTTIME   TIMESTAMP,                     -- server time of the last run Koravel recorded; NULL = never
  TSK_LASTRESULT VARCHAR(1000),                 -- "OK" or the failure text
  TSK_ENABLED    SMALLINT                       -- 1 enables the task
);
COMMIT;

-- Optional: the run history, for a section with HistoryTable=TASKS_HISTORY.
-- One row per run, and per missed window.
CREATE TABLE TASKS_HISTORY (
  ID_TASKS    INTEGER NOT NULL,       -- the task
  HST_START   TIMESTAMP NOT NULL,     -- server time when the run began
  HST_END     TIMESTAMP NOT NULL,     -- server time when its result was recorded
  HST_OUTCOME VARCHAR(6) NOT NULL,    -- ok, failed or missed
  HST_RESULT  VARCHAR(1000),          -- the result as stored in TSK_LASTRESULT
  HST_HOST    VARCHAR(255),           -- the host the instance connected from
  HST_PID     BIGINT                  -- the instance's process id
);
CREATE INDEX TASKS_HISTORY_TASK ON TASKS_HISTORY (ID_TASKS, HST_START);
COMMIT;

-- A task that runs every day at 02:30:
-- INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED)
--   VALUES (1, 'execute procedure NIGHTLY_CLOSE', '02:30:00', 1);
-- COMMIT;

-- Optional: TSK_SCHEDULE, a crontab schedule that replaces TSK_TIME for the
-- rows that have one; NULL keeps the daily rule (docs/tasks.md, Schedules):
-- ALTER TABLE TASKS ADD TSK_SCHEDULE VARCHAR(100);
-- COMMIT;
-- A task every 15 minutes on weekdays:
-- INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_ENABLED, TSK_SCHEDULE)
--   VALUES (2, 'execute procedure REFRESH_TOTALS', 1, '*/15 * * * mon-fri');
-- COMMIT;

-- Optional: TSK_ZONE, an IANA time zone on whose clock a row's TSK_SCHEDULE
-- or TSK_TIME is read; NULL keeps the server's clock (docs/tasks.md, Rows in
-- a time zone):
-- ALTER TABLE TASKS ADD TSK_ZONE VARCHAR(64);
-- COMMIT;
-- At 09:00 in New York, whatever the server's zone, in winter and in summer:
-- INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_ENABLED, TSK_SCHEDULE, TSK_ZONE)
--   VALUES (3, 'execute procedure OPEN_BOOKS', 1, '0 9 * * mon-fri', 'America/New_York');
-- COMMIT;

-- The rights Koravel itself needs, for a Firebird user of its own (here
-- KORAVEL); the tasks' statements need theirs besides:
-- GRANT SELECT, UPDATE (TSK_LASTTIME, TSK_LASTRESULT) ON TASKS TO USER KORAVEL;
-- GRANT INSERT, SELECT, DELETE ON TASKS_HISTORY TO USER KORAVEL;
-- COMMIT;
