-- The package database: schema version, search history and bookmarks.
--
-- Column types are chosen for what SOCI's sqlite3 backend delivers:
-- INTEGER reads as a 32-bit int, BIGINT as a 64-bit long long. Row ids
-- and the version are int; user ids and times are long long (user ids are
-- unsigned 32-bit and need the wider type to keep their range).

-- Write-ahead logging: readers do not block the writer, and a commit is one
-- append to the log. With SQLite's default synchronous mode (FULL) each
-- commit reaches the disk before it is acknowledged. The mode is stored in
-- the file; the library never changes it.
PRAGMA journal_mode = WAL;

CREATE TABLE config (
  version INTEGER
);
INSERT INTO config (version) VALUES (1);

CREATE TABLE search_history (
  id INTEGER PRIMARY KEY,
  uid BIGINT,
  keyword TEXT,
  create_time BIGINT
);
-- A user's newest and oldest entries.
CREATE INDEX search_history_uid_time ON search_history (uid, create_time);
-- A user holds each keyword once, even when two processes record it at once.
CREATE UNIQUE INDEX search_history_uid_keyword ON search_history (uid, keyword);

CREATE TABLE bookmark (
  id INTEGER PRIMARY KEY,
  uid BIGINT,
  name TEXT,
  keyword TEXT,
  criteria TEXT
);
-- A user's bookmark names are unique, even when two processes add one at once.
CREATE UNIQUE INDEX bookmark_uid_name ON bookmark (uid, name);
