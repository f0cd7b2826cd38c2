-- Policy database of the gateway. Loaded into an empty database: every
-- statement names its tables without a database, so the caller picks it.
-- Table names are case-sensitive on the gateway (L7_segment).

SET NAMES utf8mb4;

-- Accounts of the gateway's users. A login may have more than one row.
CREATE TABLE account (
  login VARCHAR(64) NULL,
  ifCtl VARCHAR(16) NULL,
  ipbindmac VARCHAR(16) NULL,
  level VARCHAR(16) NULL
) DEFAULT CHARSET = utf8mb4;

-- One user's policy rows: services and time names separated by ','.
CREATE TABLE user_policy (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  user VARCHAR(64) NULL,
  service TEXT NULL,
  time VARCHAR(1024) NULL,
  action VARCHAR(32) NULL
) DEFAULT CHARSET = utf8mb4;

CREATE TABLE service (
  srvid INT NULL,
  sname VARCHAR(128) NULL
) DEFAULT CHARSET = utf8mb4;

-- What a service is made of: address, port or layer-7 references by layer.
CREATE TABLE service_policy (
  srvid INT NULL,
  slayer VARCHAR(16) NULL,
  vid VARCHAR(16) NULL
) DEFAULT CHARSET = utf8mb4;

CREATE TABLE ip_segment (
  ipid VARCHAR(16) NULL,
  ipgid VARCHAR(16) NULL,
  type VARCHAR(4) NULL,
  ipsegment VARCHAR(64) NULL
) DEFAULT CHARSET = utf8mb4;

CREATE TABLE port_segment (
  pid VARCHAR(16) NULL,
  pgid VARCHAR(16) NULL,
  protocol VARCHAR(32) NULL,
  port VARCHAR(64) NULL
) DEFAULT CHARSET = utf8mb4;

CREATE TABLE L7_segment (
  lid VARCHAR(16) NULL,
  lgid VARCHAR(16) NULL,
  lname VARCHAR(64) NULL,
  ifSysDef VARCHAR(4) NULL
) DEFAULT CHARSET = utf8mb4;

CREATE TABLE time_segment (
  tid VARCHAR(16) NULL,
  tname VARCHAR(64) NULL,
  time VARCHAR(128) NULL,
  weekday VARCHAR(64) NULL
) DEFAULT CHARSET = utf8mb4;

-- The administrator's static filter table.
CREATE TABLE ip_filter (
  fid INT NOT NULL PRIMARY KEY,
  active VARCHAR(4) NULL,
  protocol VARCHAR(16) NULL,
  sip TEXT NULL,
  sport VARCHAR(255) NULL,
  dip TEXT NULL,
  dport VARCHAR(255) NULL,
  action VARCHAR(32) NULL,
  time VARCHAR(16) NULL,
  ifLog VARCHAR(4) NULL
) DEFAULT CHARSET = utf8mb4;

-- Layer-7 schedule rows of logged-in users, read by the l7rule tool.
CREATE TABLE l7rule (
  userip VARCHAR(32) NULL,
  l7name VARCHAR(64) NULL,
  starttime VARCHAR(16) NULL,
  endtime VARCHAR(16) NULL,
  week VARCHAR(64) NULL,
  ifSysDef VARCHAR(4) NULL
) DEFAULT CHARSET = utf8mb4;

-- One index for every column that a statement of the rule loader filters,
-- joins or orders on (the same as sql/indexes.sql, which adds them to an
-- older database). They change no row order: see sql/indexes.sql.
CREATE INDEX IF NOT EXISTS account_login ON account (login);
CREATE INDEX IF NOT EXISTS user_policy_user ON user_policy (user, id);
CREATE INDEX IF NOT EXISTS user_policy_action ON user_policy (action);
CREATE INDEX IF NOT EXISTS user_policy_service ON user_policy (service(128));
CREATE INDEX IF NOT EXISTS service_sname ON service (sname);
CREATE INDEX IF NOT EXISTS service_srvid ON service (srvid);
CREATE INDEX IF NOT EXISTS service_policy_srvid ON service_policy (srvid);
CREATE INDEX IF NOT EXISTS service_policy_slayer ON service_policy (slayer);
CREATE INDEX IF NOT EXISTS service_policy_vid ON service_policy (vid);
CREATE INDEX IF NOT EXISTS ip_segment_ipid ON ip_segment (ipid);
CREATE INDEX IF NOT EXISTS ip_segment_ipgid ON ip_segment (ipgid);
CREATE INDEX IF NOT EXISTS port_segment_pid ON port_segment (pid);
CREATE INDEX IF NOT EXISTS port_segment_pgid ON port_segment (pgid);
CREATE INDEX IF NOT EXISTS L7_segment_lid ON L7_segment (lid);
CREATE INDEX IF NOT EXISTS L7_segment_lgid ON L7_segment (lgid);
CREATE INDEX IF NOT EXISTS L7_segment_lname ON L7_segment (lname);
CREATE INDEX IF NOT EXISTS time_segment_tid ON time_segment (tid);
CREATE INDEX IF NOT EXISTS time_segment_tname ON time_segment (tname);
CREATE INDEX IF NOT EXISTS ip_filter_active ON ip_filter (active, fid);
CREATE INDEX IF NOT EXISTS l7rule_userip ON l7rule (userip);
