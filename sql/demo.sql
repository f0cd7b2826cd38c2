-- A small gateway policy for scripts/demo: six users, their services, the
-- address, port, application and time segments those services name, and the
-- administrator's static filter.

-- Users. ifCtl "on" puts a user's traffic under the user's policy; ipbindmac
-- "on" binds the user's address to the MAC address given at login.
INSERT INTO account (login, ifCtl, ipbindmac, level) VALUES
  ('alice', 'on',  'off', '1'),   -- office user: web, IM and mail policy
  ('bob',   'on',  'off', '2'),   -- evening user: file-sharing applications
  ('carol', 'on',  'on',  '1'),   -- address bound to her laptop's MAC
  ('dave',  'off', 'off', '3'),   -- not monitored: one accept rule
  ('erin',  'off', 'off', '3'),   -- not monitored, logs in with a range
  ('frank', 'off', 'off', '3');   -- not monitored; shown with authentication on

-- Policy rows, in the order of their id.
INSERT INTO user_policy (user, service, time, action) VALUES
  ('alice', 'web',     'worktime',         'DROP'),
  ('alice', 'im',      'worktime',         'DROP'),
  ('alice', 'mail',    'worktime,evening', 'ACCEPT'),
  ('bob',   'p2p',     'evening',          'DROP'),
  ('bob',   'web',     'evening',          'ACCEPT'),
  ('carol', 'mail',    'worktime',         'DROP');

-- Services and what each is made of: address ("ip"), port ("port") and
-- application ("L7") rows.
INSERT INTO service (srvid, sname) VALUES
  (1, 'web'), (2, 'im'), (3, 'mail'), (4, 'p2p');
INSERT INTO service_policy (srvid, slayer, vid) VALUES
  (1, 'ip',   'ip-web'),      -- web: the address group of the web farms
  (1, 'port', 'pt-web'),      --      the port group http + https
  (2, 'port', 'pt-im'),       -- im:  messenger ports, any destination
  (3, 'ip',   'ip-corp'),     -- mail: everything outside the corporate net
  (3, 'port', 'pt-mail'),     --       smtp and pop3
  (4, 'L7',   'l7-p2p');      -- p2p: an application group

-- Address segments. A row whose ipgid is NULL is a group; its members carry
-- the group's ipid in ipgid. type "1" negates a segment.
INSERT INTO ip_segment (ipid, ipgid, type, ipsegment) VALUES
  ('ip-web',  NULL,     '0', ''),
  ('ip-w1',   'ip-web', '0', '93.184.216.0/24'),
  ('ip-w2',   'ip-web', '0', '203.0.113.10-203.0.113.20'),
  ('ip-corp', 'none',   '1', '10.0.0.0/8');

-- Port segments. A row whose pgid is NULL is a group of the rows that carry
-- its pid in pgid; protocols joined by "&" give one rule each.
INSERT INTO port_segment (pid, pgid, protocol, port) VALUES
  ('pt-web',   NULL,     'tcp',     NULL),
  ('pt-http',  'pt-web', 'tcp',     '80'),
  ('pt-https', 'pt-web', 'tcp',     '443'),
  ('pt-im',    'none',   'tcp',     '1863'),
  ('pt-mail',  NULL,     'tcp',     NULL),
  ('pt-smtp',  'pt-mail','tcp',     '25'),
  ('pt-pop3',  'pt-mail','tcp&udp', '110');

-- Applications: a group and its members; ifSysDef "1" marks the system's own.
INSERT INTO L7_segment (lid, lgid, lname, ifSysDef) VALUES
  ('l7-p2p', NULL,     'p2p',        '0'),
  ('l7-bt',  'l7-p2p', 'bittorrent', '1'),
  ('l7-ed',  'l7-p2p', 'edonkey',    '0');

-- Time windows: weekday digits 0 (Sunday) to 6, one every second character.
INSERT INTO time_segment (tid, tname, time, weekday) VALUES
  ('t1', 'worktime', '08:00-18:00', '1,2,3,4,5'),
  ('t2', 'evening',  '18:00-23:00', '0,1,2,3,4,5,6');

-- The administrator's static filter for forwarded traffic.
INSERT INTO ip_filter (fid, active, protocol, sip, sport, dip, dport, action, time, ifLog) VALUES
  (10, 'on',  'tcp',     '192.168.10.0/24', '', '',                  '22',              'ACCEPT', '',   'off'),
  (20, 'on',  'tcp&udp', '',                '', '10.1.1.1,10.1.1.2', '53',              'DROP',   '',   'on'),
  (30, 'on',  'tcp',     '',                '', '198.51.100.0/24',   '80,8080-8090,443', 'DROP',  't1', 'off'),
  (40, 'off', 'udp',     '',                '', '',                  '5000',            'DROP',   '',   'off');
