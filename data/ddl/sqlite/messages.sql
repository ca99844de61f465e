-- Agent message store of qxlsd, SQLite form: the inbox (messages_agent) and the outbox
-- (messages_mail). Keys are never reused, also after a table was emptied: the inbox reader's
-- cursor relies on ever-rising ids. attempts counts the start-up replays of an inbox row; a row
-- replayed 5 times without being processed is set aside (attempts 6) and no longer read.

CREATE TABLE IF NOT EXISTS messages_agent (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    station_id BLOB,
    message_id BLOB,
    message_size INTEGER,
    message_iv BLOB,
    message_hash BLOB,
    message BLOB,
    attempts INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS messages_agent_station ON messages_agent (station_id);

CREATE TABLE IF NOT EXISTS messages_mail (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    station_id BLOB,
    message_id BLOB,
    message_size INTEGER,
    message_iv BLOB,
    message_hash BLOB,
    message BLOB
);
CREATE INDEX IF NOT EXISTS messages_mail_station ON messages_mail (station_id, message_id);
-- A station's oldest mail is found without reading the station's other rows.
CREATE INDEX IF NOT EXISTS messages_mail_station_order ON messages_mail (station_id, id);
