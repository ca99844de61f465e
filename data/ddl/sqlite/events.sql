-- Event store of qxlsd, SQLite form: the notifications.

CREATE TABLE IF NOT EXISTS aws_events (
    AweId INTEGER PRIMARY KEY AUTOINCREMENT,
    AweDescription TEXT,
    AweTitle TEXT,
    AweMessage TEXT,
    AweSeverity INTEGER,
    AweCreateDate TEXT
);
