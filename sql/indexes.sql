-- Indexes of the policy database, for a database made from an older
-- sql/schema.sql. Safe to run again: each index is created only when it is
-- missing, and no row or column is changed. sql/schema.sql holds the same
-- indexes for new databases.
--
-- One index for every column that a statement of the rule loader filters,
-- joins or orders on. None of them changes the order in which rows come
-- back (see README, "The database"): the tables have no primary key but
-- the hidden one of InnoDB, rows are stored in insertion order, and an
-- index lists the rows of one key in that same order.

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
